# Run inside Blender (blender -b --factory-startup --python-exit-code 1
# --python blender_check.py -- FORMAT FILE EXPECTED ...): imports each BVH or
# glTF file into an empty scene and compares every frame's world position and
# rotation matrix with the take's values in EXPECTED (a JSON file written by
# the test). Prints one line per file; any difference fails the run.
import builtins
import json
import math
import sys

import bpy
import numpy
import io_anim_bvh.import_bvh as bvh_importer
from mathutils import Matrix, Vector

# This Blender's BVH importer opens its file with mode 'rU', which Python
# 3.11 no longer has; the module's own name `open` is given a version that
# drops the 'U'.
def _open_without_u(file, mode="r", *args, **kwargs):
    return builtins.open(file, mode.replace("U", ""), *args, **kwargs)


bvh_importer.open = _open_without_u

# Its glTF importer reads meshes with numpy's alias `bool`, which numpy 1.24
# (Debian's) no longer has; the alias is given back, as the builtin it was.
if not hasattr(numpy, "bool"):
    numpy.bool = bool

POSITION_TOLERANCE = 2e-6  # times the larger of 1 and the coordinate
MATRIX_TOLERANCE = 2e-6
TIME_TOLERANCE = 1e-6  # seconds


def expected_matrix(expected, frame):
    """The take's pose: translation times the scale, then Rz·Ry·Rx in degrees."""
    t, x, y, z, about_z, about_y, about_x = frame
    s = expected["scale"]
    turn = (Matrix.Rotation(math.radians(about_z), 4, "Z")
            @ Matrix.Rotation(math.radians(about_y), 4, "Y")
            @ Matrix.Rotation(math.radians(about_x), 4, "X"))
    return Matrix.Translation(Vector((x * s, y * s, z * s))) @ turn


def compare(what, actual, wanted, problems):
    for i in range(3):
        a, w = actual.translation[i], wanted.translation[i]
        if abs(a - w) > POSITION_TOLERANCE * max(1.0, abs(w)):
            problems.append("%s: position %d is %r, the take has %r" % (what, i, a, w))
        for j in range(3):
            a, w = actual[i][j], wanted[i][j]
            if abs(a - w) > MATRIX_TOLERANCE:
                problems.append("%s: rotation [%d][%d] is %r, the take has %r" % (what, i, j, a, w))


def check_bvh(path, expected, problems):
    bpy.ops.wm.read_factory_settings(use_empty=True)
    bpy.ops.import_anim.bvh(filepath=path, axis_forward="Y", axis_up="Z", use_fps_scale=False,
                            update_scene_fps=True, update_scene_duration=True, frame_start=1)
    scene = bpy.context.scene
    armature = next(o for o in scene.objects if o.type == "ARMATURE")
    bone = armature.pose.bones[expected["name"]]
    frames = expected["frames"]
    fps = scene.render.fps / scene.render.fps_base
    wanted_fps = 1.0 / expected["frame_time"]
    if abs(fps - wanted_fps) > 1e-6 * wanted_fps:
        problems.append("frame rate %r, the file's frame time gives %r" % (fps, wanted_fps))
    keys = {len(c.keyframe_points) for c in armature.animation_data.action.fcurves}
    if keys != {len(frames)}:
        problems.append("key frames %r, the take has %d frames" % (sorted(keys), len(frames)))
    for number, frame in enumerate(frames, start=1):
        scene.frame_set(number)
        world = armature.matrix_world @ bone.matrix @ bone.bone.matrix_local.inverted()
        compare("frame %d" % number, world, expected_matrix(expected, frame), problems)
    return len(frames)


def check_gltf(path, expected, problems):
    bpy.ops.wm.read_factory_settings(use_empty=True)
    bpy.ops.import_scene.gltf(filepath=path)
    scene = bpy.context.scene
    node = scene.objects[expected["name"]]
    fps = scene.render.fps / scene.render.fps_base
    curves = node.animation_data.action.fcurves
    frames = expected["frames"]
    for curve in curves:
        if len(curve.keyframe_points) != len(frames):
            problems.append("%s[%d]: %d key frames, the take has %d frames"
                            % (curve.data_path, curve.array_index, len(curve.keyframe_points), len(frames)))
            return len(frames)
    if sorted((c.data_path, c.array_index) for c in curves) != \
            [("location", i) for i in range(3)] + [("rotation_quaternion", i) for i in range(4)]:
        problems.append("curves %r" % [(c.data_path, c.array_index) for c in curves])
        return len(frames)
    for number, (key, frame) in enumerate(zip(curves[0].keyframe_points, frames), start=1):
        at = key.co[0]
        if abs(at / fps - frame[0]) > TIME_TOLERANCE:
            problems.append("frame %d: at %r s, the take has %r s" % (number, at / fps, frame[0]))
        whole = math.floor(at)
        scene.frame_set(int(whole), subframe=at - whole)
        compare("frame %d" % number, node.matrix_world, expected_matrix(expected, frame), problems)
    return len(frames)


def main(words):
    failed = False
    for kind, path, expected_path in zip(words[0::3], words[1::3], words[2::3]):
        with builtins.open(expected_path) as f:
            expected = json.load(f)
        problems = []
        frames = (check_bvh if kind == "bvh" else check_gltf)(path, expected, problems)
        if problems:
            failed = True
            print("CHECK FAILED %s %s: %d differences, the first: %s"
                  % (kind, path, len(problems), "; ".join(problems[:5])))
        else:
            print("CHECK PASSED %s %s: %d frames" % (kind, path, frames))
    if failed:
        raise SystemExit("some imported frames differ from the take")


main(sys.argv[sys.argv.index("--") + 1:])
