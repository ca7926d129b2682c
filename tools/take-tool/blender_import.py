# Opens exported takes in Blender with the settings that keep the pose:
#   blender --python tools/take-tool/blender_import.py -- walk.bvh walk.gltf
# A BVH file is imported with forward Y and up Z (the take's own axes, kept
# as written); a glTF file as it is (Blender turns glTF's y up back to z up).
# The scene's frame range and rate follow the BVH file's frames.
# Blender 3.4 as Debian packages it opens BVH files with the mode 'rU', which
# its Python 3.11 no longer has; the importer module's `open` is given a
# version that drops the 'U' (nothing of Blender is changed).
import builtins
import sys

import bpy
import io_anim_bvh.import_bvh as bvh_importer


def _open_without_u(file, mode="r", *args, **kwargs):
    return builtins.open(file, mode.replace("U", ""), *args, **kwargs)


bvh_importer.open = _open_without_u

for path in sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []:
    if path.lower().endswith(".bvh"):
        bpy.ops.import_anim.bvh(filepath=path, axis_forward="Y", axis_up="Z", update_scene_fps=True,
                                update_scene_duration=True)
    else:
        bpy.ops.import_scene.gltf(filepath=path)
