# Renders the picture of an imported take for the README (docs/imported-take.png):
#   blender -b --factory-startup --python docs/render_take.py -- TAKE.gltf OUT.png
# The glTF file is imported as Blender imports it; at every tenth frame a small
# set of axes (x red, y green, z blue) is placed with the node's world matrix
# there, and the node's path is drawn as a line, over a grid in the xy plane.
import math
import sys

import bpy
import numpy
from mathutils import Vector

# Blender 3.4's glTF importer reads meshes with numpy's alias `bool`, which
# numpy 1.24 no longer has; the alias is given back, as the builtin it was.
if not hasattr(numpy, "bool"):
    numpy.bool = bool

take, out = sys.argv[sys.argv.index("--") + 1:][:2]
bpy.ops.wm.read_factory_settings(use_empty=True)
bpy.ops.import_scene.gltf(filepath=take)
scene = bpy.context.scene
node = next(o for o in scene.objects if o.animation_data)
keys = sorted({k.co[0] for c in node.animation_data.action.fcurves for k in c.keyframe_points})


def material(name, rgb):
    m = bpy.data.materials.new(name)
    m.use_nodes = True
    m.node_tree.nodes["Principled BSDF"].inputs["Base Color"].default_value = (*rgb, 1)
    return m


colours = [material("x", (0.8, 0.05, 0.05)), material("y", (0.05, 0.6, 0.05)), material("z", (0.05, 0.1, 0.8))]
path_colour = material("path", (0.2, 0.2, 0.2))


def at_key(key):
    whole = math.floor(key)
    scene.frame_set(int(whole), subframe=key - whole)
    return node.matrix_world.copy()


poses = [at_key(k) for k in keys]
points = [m.translation.copy() for m in poses]
span = max((p - points[0]).length for p in points) or 1.0
arm = span / 6
centre = sum(points, Vector()) / len(points)

# Axes at every tenth frame: three thin cylinders along the body's x, y and z.
for number, pose in enumerate(poses):
    if number % 10:
        continue
    for axis, mat in enumerate(colours):
        direction = pose.to_3x3().col[axis]
        bpy.ops.mesh.primitive_cylinder_add(radius=arm * 0.06, depth=arm,
                                            location=pose.translation + direction * arm / 2)
        rod = bpy.context.object
        rod.rotation_mode = "QUATERNION"
        rod.rotation_quaternion = Vector((0, 0, 1)).rotation_difference(direction)
        rod.data.materials.append(mat)

# The path, as a thin tube through every frame's position.
curve = bpy.data.curves.new("path", "CURVE")
curve.dimensions = "3D"
curve.bevel_depth = arm * 0.02
spline = curve.splines.new("POLY")
spline.points.add(len(points) - 1)
for point, p in zip(spline.points, points):
    point.co = (*p, 1)
path = bpy.data.objects.new("path", curve)
path.data.materials.append(path_colour)
scene.collection.objects.link(path)

# A floor at the lowest point, the world's own axes at the origin.
low = min(p.z for p in points) - arm
bpy.ops.mesh.primitive_plane_add(size=span * 4, location=(centre.x, centre.y, low))
bpy.context.object.data.materials.append(material("floor", (0.9, 0.9, 0.88)))

bpy.ops.object.camera_add(location=centre + Vector((span * 1.6, -span * 2.2, span * 1.5)))
camera = bpy.context.object
camera.rotation_mode = "QUATERNION"
camera.rotation_quaternion = (centre - camera.location).to_track_quat("-Z", "Y")
scene.camera = camera
bpy.ops.object.light_add(type="SUN", location=centre + Vector((0, 0, span * 3)))
bpy.context.object.data.energy = 3
world = bpy.data.worlds.new("world")
world.use_nodes = True
world.node_tree.nodes["Background"].inputs["Color"].default_value = (1, 1, 1, 1)
world.node_tree.nodes["Background"].inputs["Strength"].default_value = 0.6
scene.world = world

scene.render.engine = "CYCLES"
scene.cycles.device = "CPU"
scene.cycles.samples = 32
scene.cycles.use_denoising = False
scene.render.resolution_x = 800
scene.render.resolution_y = 450
scene.render.filepath = out
bpy.ops.render.render(write_still=True)
