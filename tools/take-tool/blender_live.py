# A Blender add-on that takes channel-host's live pose and drives an object
# with it every frame: the OSC raw format's /driver/D/pose message (x, y, z,
# then the angles about z, y and x in degrees) or the head-tracking datagram
# (TX right, TY up, TZ forward in cm; yaw right, pitch up, roll right in
# degrees). The object's world matrix becomes the pose: translation times
# Rz·Ry·Rx, in Blender's z-up frame, which is the pose's own; send positions
# in metres (channel-host's --scale or scale=).
#
# Install: Edit > Preferences > Add-ons > Install..., this file; then the
# 3D view's sidebar (N), tab "Tracker": the port, what to receive, the
# driver, the object (the active one when empty), Start and Stop, and the
# status (receiving, the last packet's age).
import math
import socket
import struct
import time

import bpy
from mathutils import Matrix, Vector

bl_info = {
    "name": "Tracker live pose",
    "description": "Drives an object with channel-host's live pose (OSC raw or the head-tracking datagram)",
    "blender": (3, 4, 0),
    "category": "Animation",
    "location": "View3D > Sidebar > Tracker",
}

HEADTRACK_BYTES = 48
CENTIMETRES_PER_METRE = 100.0
APPLY_PERIOD = 1.0 / 60.0  # seconds between two looks at the socket


# ---- what arrives

def _osc_string(data, at):
    end = data.index(b"\0", at)
    return data[at:end].decode("ascii", "replace"), (end + 4) & ~3


def _osc_messages(data):
    """The (address, arguments) of an OSC packet, bundles opened."""
    if data.startswith(b"#bundle\0"):
        at = 16
        while at + 4 <= len(data):
            (size,) = struct.unpack_from(">i", data, at)
            at += 4
            if size <= 0 or at + size > len(data):
                return
            yield from _osc_messages(data[at:at + size])
            at += size
        return
    if not data.startswith(b"/"):
        return
    address, at = _osc_string(data, 0)
    tags, at = _osc_string(data, at)
    arguments = []
    for tag in tags[1:]:
        if tag == "f":
            arguments.append(struct.unpack_from(">f", data, at)[0])
            at += 4
        elif tag == "i":
            arguments.append(struct.unpack_from(">i", data, at)[0])
            at += 4
        elif tag == "s":
            text, at = _osc_string(data, at)
            arguments.append(text)
        else:
            return
    yield address, arguments


def osc_pose(data, driver):
    """The six numbers of /driver/D/pose in a packet, or None."""
    wanted = "/driver/%d/pose" % driver
    for address, arguments in _osc_messages(data):
        if address == wanted and len(arguments) == 6:
            return tuple(float(a) for a in arguments)
    return None


def headtrack_numbers(data):
    """TX, TY, TZ, yaw, pitch, roll of a 48-byte datagram, or None."""
    if len(data) != HEADTRACK_BYTES:
        return None
    return struct.unpack("<6d", data)


# ---- the pose as a matrix

def convention_matrix(six):
    """x, y, z, then the angles about z, y and x in degrees."""
    x, y, z, about_z, about_y, about_x = six
    turn = (Matrix.Rotation(math.radians(about_z), 4, "Z")
            @ Matrix.Rotation(math.radians(about_y), 4, "Y")
            @ Matrix.Rotation(math.radians(about_x), 4, "X"))
    return Matrix.Translation(Vector((x, y, z))) @ turn


def headtrack_matrix(six):
    """The datagram's pose in the z-up frame: x right is TX, y forward TZ,
    z up TY, in metres; the turn is yaw about up (right positive, so the
    frame's turn about z is -yaw), then pitch about x, then roll about y."""
    tx, ty, tz, yaw, pitch, roll = six
    turn = (Matrix.Rotation(math.radians(-yaw), 4, "Z")
            @ Matrix.Rotation(math.radians(pitch), 4, "X")
            @ Matrix.Rotation(math.radians(roll), 4, "Y"))
    position = Vector((tx, tz, ty)) / CENTIMETRES_PER_METRE
    return Matrix.Translation(position) @ turn


def pose_matrix(data, source, driver):
    """The matrix of one packet from `source` ("OSC" or "HEADTRACK"), or None."""
    if source == "HEADTRACK":
        six = headtrack_numbers(data)
        return None if six is None or not all(map(math.isfinite, six)) else headtrack_matrix(six)
    six = osc_pose(data, driver)
    return None if six is None or not all(map(math.isfinite, six)) else convention_matrix(six)


class Receiver:
    """A UDP socket on the port that never waits: each look applies what came."""

    def __init__(self, port, source, driver, address="0.0.0.0"):
        self.source = source
        self.driver = driver
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind((address, port))
        self.socket.setblocking(False)
        self.packets = 0
        self.last_time = None

    def close(self):
        self.socket.close()

    def receive_one(self):
        """The matrix of the next packet that has a pose, or None when none waits."""
        while True:
            try:
                data = self.socket.recv(65536)
            except BlockingIOError:
                return None
            matrix = pose_matrix(data, self.source, self.driver)
            if matrix is not None:
                self.packets += 1
                self.last_time = time.monotonic()
                return matrix

    def apply_one(self, obj):
        """Applies the next packet's pose to obj; the matrix, or None."""
        matrix = self.receive_one()
        if matrix is not None:
            obj.matrix_world = matrix
        return matrix

    def apply_latest(self, obj):
        """Applies the newest of what waits (a frame shows the latest pose)."""
        latest = None
        while True:
            matrix = self.receive_one()
            if matrix is None:
                break
            latest = matrix
        if latest is not None:
            obj.matrix_world = latest
        return latest

    def status(self):
        if self.last_time is None:
            return "waiting: nothing received yet"
        return "receiving: %d packets, the last %.1f s ago" % (self.packets, time.monotonic() - self.last_time)


# ---- the panel

_receiver = None


def _stop_receiving():
    global _receiver
    if _receiver is not None:
        _receiver.close()
        _receiver = None


def _target(settings):
    if settings.object_name:
        return bpy.data.objects.get(settings.object_name)
    return bpy.context.view_layer.objects.active


def _step():
    if _receiver is None:
        return None
    settings = bpy.context.scene.tracker_live
    obj = _target(settings)
    if obj is not None:
        _receiver.apply_latest(obj)
    settings.status = _receiver.status()
    return APPLY_PERIOD


class TrackerLiveSettings(bpy.types.PropertyGroup):
    port: bpy.props.IntProperty(name="Port", default=9000, min=1, max=65535)
    source: bpy.props.EnumProperty(name="Receive", items=[
        ("OSC", "OSC raw", "channel-host --osc HOST:PORT: the /driver/D/pose message"),
        ("HEADTRACK", "Head-tracking datagram", "channel-host --udp HOST:PORT: 48 bytes, cm and degrees"),
    ], default="OSC")
    driver: bpy.props.IntProperty(name="Driver", default=0, min=0)
    object_name: bpy.props.StringProperty(name="Object", description="The object to drive; empty: the active one")
    status: bpy.props.StringProperty(name="Status", default="stopped")


class TRACKER_OT_start(bpy.types.Operator):
    bl_idname = "tracker_live.start"
    bl_label = "Start"
    bl_description = "Listen on the port and drive the object with each pose"

    def execute(self, context):
        global _receiver
        settings = context.scene.tracker_live
        _stop_receiving()
        try:
            _receiver = Receiver(settings.port, settings.source, settings.driver)
        except OSError as error:
            settings.status = "cannot listen on port %d: %s" % (settings.port, error.strerror)
            self.report({"ERROR"}, settings.status)
            return {"CANCELLED"}
        settings.status = _receiver.status()
        bpy.app.timers.register(_step)
        return {"FINISHED"}


class TRACKER_OT_stop(bpy.types.Operator):
    bl_idname = "tracker_live.stop"
    bl_label = "Stop"
    bl_description = "Stop listening"

    def execute(self, context):
        _stop_receiving()
        context.scene.tracker_live.status = "stopped"
        return {"FINISHED"}


class TRACKER_PT_live(bpy.types.Panel):
    bl_label = "Tracker live pose"
    bl_space_type = "VIEW_3D"
    bl_region_type = "UI"
    bl_category = "Tracker"

    def draw(self, context):
        settings = context.scene.tracker_live
        layout = self.layout
        layout.prop(settings, "port")
        layout.prop(settings, "source")
        if settings.source == "OSC":
            layout.prop(settings, "driver")
        layout.prop_search(settings, "object_name", bpy.data, "objects")
        row = layout.row()
        row.operator("tracker_live.start")
        row.operator("tracker_live.stop")
        layout.label(text=settings.status)


_classes = (TrackerLiveSettings, TRACKER_OT_start, TRACKER_OT_stop, TRACKER_PT_live)


def register():
    for c in _classes:
        bpy.utils.register_class(c)
    bpy.types.Scene.tracker_live = bpy.props.PointerProperty(type=TrackerLiveSettings)


def unregister():
    _stop_receiving()
    del bpy.types.Scene.tracker_live
    for c in reversed(_classes):
        bpy.utils.unregister_class(c)


if __name__ == "__main__":
    register()
