# Reads the XML dump that `assimp dump FILE DUMP.xml` writes of a BVH or glTF
# file and compares every key (position and rotation, with its time) with the
# take's values in EXPECTED (a JSON file written by the test). glTF keys are
# in glTF's y-up frame, turned back here: (x, y, z) there is (x, -z, y) in
# the take's frame.
# Usage: python3 assimp_check.py bvh|gltf DUMP.xml EXPECTED
import json
import math
import sys
import xml.etree.ElementTree as ElementTree

# The dump prints six decimals.
POSITION_TOLERANCE = 2e-6  # times the larger of 1 and the coordinate
MATRIX_TOLERANCE = 4e-6
TIME_TOLERANCE = 2e-6  # relative


def turn_matrix(about_z, about_y, about_x):
    """Rz·Ry·Rx, angles in degrees, as rows."""
    cz, sz = math.cos(math.radians(about_z)), math.sin(math.radians(about_z))
    cy, sy = math.cos(math.radians(about_y)), math.sin(math.radians(about_y))
    cx, sx = math.cos(math.radians(about_x)), math.sin(math.radians(about_x))
    rz = [[cz, -sz, 0], [sz, cz, 0], [0, 0, 1]]
    ry = [[cy, 0, sy], [0, 1, 0], [-sy, 0, cy]]
    rx = [[1, 0, 0], [0, cx, -sx], [0, sx, cx]]
    return product(product(rz, ry), rx)


def product(a, b):
    return [[sum(a[i][k] * b[k][j] for k in range(3)) for j in range(3)] for i in range(3)]


def quaternion_matrix(x, y, z, w):
    n = math.sqrt(x * x + y * y + z * z + w * w)
    x, y, z, w = x / n, y / n, z / n, w / n
    return [[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
            [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
            [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]]


# The take's frame from glTF's: a point (x, y, z) there is (x, -z, y) here.
Y_UP_TO_Z_UP = [[1, 0, 0], [0, 0, -1], [0, 1, 0]]
Z_UP_TO_Y_UP = [[1, 0, 0], [0, 0, 1], [0, -1, 0]]


def numbers(element):
    return [float(v) for v in element.text.split()]


def main(kind, dump_path, expected_path):
    with open(expected_path) as f:
        expected = json.load(f)
    frames = expected["frames"]
    scale = expected["scale"]
    scene = ElementTree.parse(dump_path).getroot().find("Scene")
    animation = scene.find("AnimationList/Animation")
    ticks = float(animation.get("tick_cnt"))
    node_anims = animation.findall("NodeAnimList/NodeAnim")
    problems = []
    if [n.get("node") for n in node_anims] != [expected["name"]]:
        problems.append("animated nodes %r" % [n.get("node") for n in node_anims])
    anim = node_anims[0]
    positions = anim.findall("PositionKeyList/PositionKey")
    rotations = anim.findall("RotationKeyList/RotationKey")
    if len(positions) != len(frames) or len(rotations) != len(frames):
        problems.append("%d position and %d rotation keys, the take has %d frames"
                        % (len(positions), len(rotations), len(frames)))
    for number, (p, r, frame) in enumerate(zip(positions, rotations, frames), start=1):
        t, x, y, z, about_z, about_y, about_x = frame
        wanted_time = (number - 1) * expected["frame_time"] if kind == "bvh" else t
        for key in (p, r):
            at = float(key.get("time")) / ticks
            if abs(at - wanted_time) > TIME_TOLERANCE * max(1.0, wanted_time):
                problems.append("frame %d: key at %r s, the take has %r s" % (number, at, wanted_time))
        position = numbers(p)
        turn = quaternion_matrix(*numbers(r))
        if kind == "gltf":
            position = [sum(Y_UP_TO_Z_UP[i][k] * position[k] for k in range(3)) for i in range(3)]
            turn = product(product(Y_UP_TO_Z_UP, turn), Z_UP_TO_Y_UP)
        for i, wanted in enumerate((x * scale, y * scale, z * scale)):
            if abs(position[i] - wanted) > POSITION_TOLERANCE * max(1.0, abs(wanted)):
                problems.append("frame %d: position %d is %r, the take has %r" % (number, i, position[i], wanted))
        wanted_turn = turn_matrix(about_z, about_y, about_x)
        for i in range(3):
            for j in range(3):
                if abs(turn[i][j] - wanted_turn[i][j]) > MATRIX_TOLERANCE:
                    problems.append("frame %d: rotation [%d][%d] is %r, the take has %r"
                                    % (number, i, j, turn[i][j], wanted_turn[i][j]))
    if problems:
        print("CHECK FAILED %s %s: %d differences, the first: %s"
              % (kind, dump_path, len(problems), "; ".join(problems[:5])))
        return 1
    print("CHECK PASSED %s %s: %d keys" % (kind, dump_path, len(frames)))
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
