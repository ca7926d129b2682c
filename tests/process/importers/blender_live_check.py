# Run inside Blender (blender -b --factory-startup --python-exit-code 1
# --python blender_live_check.py -- ADDON PORT SOURCE COUNT): loads the
# live-pose add-on from ADDON, listens on 127.0.0.1:PORT for SOURCE ("OSC"
# or "HEADTRACK"), prints "ready", then applies COUNT packets one by one to
# an object with the add-on's own step, printing after each the object's
# world matrix as "M" and its 16 numbers, row by row. Gives up after 30 s.
import importlib.util
import sys
import time

import bpy

addon_path, port, source, count = sys.argv[sys.argv.index("--") + 1:]
spec = importlib.util.spec_from_file_location("blender_live", addon_path)
addon = importlib.util.module_from_spec(spec)
spec.loader.exec_module(addon)
addon.register()

bpy.ops.wm.read_factory_settings(use_empty=True)
target = bpy.data.objects.new("tracker", None)
bpy.context.scene.collection.objects.link(target)
receiver = addon.Receiver(int(port), source, 0, "127.0.0.1")
print("ready", flush=True)
applied = 0
deadline = time.monotonic() + 30
while applied < int(count) and time.monotonic() < deadline:
    if receiver.apply_one(target) is None:
        time.sleep(0.001)
        continue
    applied += 1
    world = target.matrix_world
    print("M " + " ".join(repr(world[i][j]) for i in range(4) for j in range(4)), flush=True)
print("status " + receiver.status(), flush=True)
receiver.close()
sys.exit(0 if applied == int(count) else 1)
