# Opens exported takes in Blender with the settings that keep the pose:
#   blender --python tools/take-tool/blender_import.py -- walk.bvh walk.gltf
#   blender -b --python-exit-code 1 --python tools/take-tool/blender_import.py -- walk.bvh walk.gltf --save walk.blend
# (the second without a display: the imported scene is saved to the .blend
# file). A BVH file is imported with forward Y and up Z (the take's own axes,
# kept as written); a glTF file as it is (Blender turns glTF's y up back to z
# up). Both start at the scene's frame 1: glTF's keys, which its importer
# puts from frame 0, are moved one frame on. The scene's range then spans
# every imported take, and its rate is the BVH file's when there is one.
# Blender 3.4 as Debian packages it opens BVH files with the mode 'rU', which
# its Python 3.11 no longer has; the importer module's `open` is given a
# version that drops the 'U', and numpy the alias its glTF importer uses (nothing
# of Blender is changed).
import builtins
import sys

import bpy
import numpy
import io_anim_bvh.import_bvh as bvh_importer

FIRST_FRAME = 1


def _open_without_u(file, mode="r", *args, **kwargs):
    return builtins.open(file, mode.replace("U", ""), *args, **kwargs)


bvh_importer.open = _open_without_u

# Its glTF importer reads meshes with numpy's alias `bool`, which numpy 1.24
# (Debian's) no longer has; the alias is given back, as the builtin it was.
if not hasattr(numpy, "bool"):
    numpy.bool = bool


def _actions_now():
    return set(bpy.data.actions)


def _shift_keys(actions, frames):
    for action in actions:
        for curve in action.fcurves:
            for key in curve.keyframe_points:
                key.co.x += frames
                key.handle_left.x += frames
                key.handle_right.x += frames


def _import(path):
    before = _actions_now()
    if path.lower().endswith(".bvh"):
        bpy.ops.import_anim.bvh(filepath=path, axis_forward="Y", axis_up="Z", use_fps_scale=False,
                                update_scene_fps=True, update_scene_duration=False, frame_start=FIRST_FRAME)
    else:
        bpy.ops.import_scene.gltf(filepath=path)
        _shift_keys(_actions_now() - before, FIRST_FRAME)
    return _actions_now() - before


def main(words):
    save = None
    if "--save" in words:
        at = words.index("--save")
        if at + 1 >= len(words):
            sys.exit("blender_import.py: --save needs a .blend file")
        save = words[at + 1]
        words = words[:at] + words[at + 2:]
    imported = set()
    for path in words:
        imported |= _import(path)
    scene = bpy.context.scene
    if imported:
        first = min(a.frame_range[0] for a in imported)
        last = max(a.frame_range[1] for a in imported)
        scene.frame_start = int(round(first))
        scene.frame_end = int(round(last))
        scene.frame_set(scene.frame_start)
    print("blender_import.py: %d file(s), frames %d to %d at %g frames/s"
          % (len(words), scene.frame_start, scene.frame_end, scene.render.fps / scene.render.fps_base))
    if save is not None:
        bpy.ops.wm.save_as_mainfile(filepath=save)


main(sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else [])
