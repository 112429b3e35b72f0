"""The Python module against the command: same pixels, input untouched, bad input refused, threads."""

import json
import os
import pathlib
import subprocess
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy
import pytest

import redeye

TOOL = os.environ.get("REDEYE_TOOL", "redeye")
PHOTOS = pathlib.Path(os.environ.get("REDEYE_PHOTOS", pathlib.Path(__file__).parents[3] / ".." / "shared" / "photos"))
# The demo portrait's pupils, as `redeye demo` reports them.
DEMO_EYES = [(262, 212), (378, 212)]


def run_command(*arguments):
    return subprocess.run([TOOL, *map(str, arguments)], capture_output=True, text=True)


def command_fix(source, output, eyes, *extra):
    marks = [f"--eye={x},{y}" for x, y in eyes]
    return run_command("fix", source, output, *marks, "--json", *extra)


@pytest.fixture(scope="session")
def demo(tmp_path_factory):
    folder = tmp_path_factory.mktemp("demo")
    assert run_command("demo", "--out", folder, "--quiet").returncode == 0
    return folder / "before.png"


def shared_photos():
    listing = PHOTOS / "eyes.json"
    if not listing.is_file():
        return [pytest.param(None, None, marks=pytest.mark.skip(reason=f"no shared photos at {PHOTOS}"))]
    return [pytest.param(PHOTOS / name, [tuple(eye) for eye in entry["eyes_px"]], id=name)
            for name, entry in json.loads(listing.read_text()).items()]


def assert_same_as_command(source, eyes, tmp_path):
    expected_file = tmp_path / "command.png"
    command = command_fix(source, expected_file, eyes)
    assert command.returncode in (0, 1), command.stderr
    report = json.loads(command.stdout)

    pixels = redeye.read_image(str(source))
    result = redeye.fix(pixels, eyes)
    numpy.testing.assert_array_equal(result.pixels, redeye.read_image(str(expected_file)))
    assert [eye.status for eye in result.eyes] == [eye["status"] for eye in report["eyes"]]
    assert [list(eye.position) for eye in result.eyes] == [eye["position"] for eye in report["eyes"]]
    assert result.exit_code == command.returncode
    assert result.param_text == report["params"]
    assert result.filter_params == report["filter_params"]
    assert not numpy.array_equal(result.pixels, pixels), "nothing was corrected"
    return result


def test_demo_portrait_gives_the_commands_pixels(demo, tmp_path):
    result = assert_same_as_command(demo, DEMO_EYES, tmp_path)
    assert [eye.status for eye in result.eyes] == ["corrected", "corrected"]
    assert result.status == "corrected"
    assert result.param_text.startswith("REDE NUM2 ")


@pytest.mark.parametrize("photo, eyes", shared_photos())
def test_shared_photos_give_the_commands_pixels(photo, eyes, tmp_path):
    assert_same_as_command(photo, eyes, tmp_path)


def test_fix_file_is_the_command(demo, tmp_path):
    command = command_fix(demo, tmp_path / "command.png", DEMO_EYES)
    report = redeye.fix_file(str(demo), str(tmp_path / "module.png"), eyes=DEMO_EYES)
    assert report["exit_code"] == command.returncode == 0
    assert (tmp_path / "module.png").read_bytes() == (tmp_path / "command.png").read_bytes()
    assert {key: value for key, value in report.items() if key not in ("exit_code", "output")} == \
           {key: value for key, value in json.loads(command.stdout).items() if key != "output"}


def write_png_with_orientation(path, pixels, orientation):
    """An RGB PNG whose eXIf chunk says how a viewer turns it (a one-entry TIFF block)."""
    import struct
    import zlib

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    height, width = pixels.shape[:2]
    exif = b"II*\x00" + struct.pack("<IH", 8, 1) + struct.pack("<HHIHH", 0x0112, 3, 1, orientation, 0) + b"\x00" * 4
    rows = b"".join(b"\x00" + pixels[row].tobytes() for row in range(height))
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                     chunk(b"eXIf", exif) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def test_a_turned_photo_is_read_and_marked_as_a_viewer_shows_it(demo, tmp_path):
    shown = redeye.read_image(str(demo))
    turned = tmp_path / "turned.png"
    # Orientation 6: the viewer turns the stored picture a quarter clockwise, so store it a quarter anticlockwise.
    write_png_with_orientation(turned, numpy.ascontiguousarray(numpy.rot90(shown, 1)), 6)
    numpy.testing.assert_array_equal(redeye.read_image(str(turned)), shown)
    assert_same_as_command(turned, DEMO_EYES, tmp_path)


def test_replaying_the_parameter_text_gives_the_same_pixels(demo):
    pixels = redeye.read_image(str(demo))
    first = redeye.fix(pixels, DEMO_EYES)
    replayed = redeye.fix(pixels, [], params=first.param_text)
    numpy.testing.assert_array_equal(replayed.pixels, first.pixels)
    assert [eye.mark for eye in replayed.eyes] == [None, None]


def test_input_array_is_never_modified_and_alpha_is_kept(demo):
    rgb = redeye.read_image(str(demo))
    alpha = (numpy.arange(rgb.shape[0] * rgb.shape[1]) % 251).astype(numpy.uint8).reshape(rgb.shape[:2] + (1,))
    rgba = numpy.concatenate([rgb, alpha], axis=2)
    for pixels in (rgb, rgba):
        before = pixels.copy()
        pixels.flags.writeable = False  # a read-only array is fine: it is only read
        result = redeye.fix(pixels, DEMO_EYES)
        numpy.testing.assert_array_equal(pixels, before)
        assert result.pixels is not pixels and result.pixels.shape == pixels.shape
        assert result.pixels.dtype == numpy.uint8
    rgba_result = redeye.fix(rgba, DEMO_EYES).pixels
    numpy.testing.assert_array_equal(rgba_result[..., 3], rgba[..., 3])
    numpy.testing.assert_array_equal(rgba_result[..., :3], redeye.fix(rgb, DEMO_EYES).pixels)


def test_eye_outcomes_describe_each_mark(demo):
    pixels = redeye.read_image(str(demo))
    result = redeye.fix(pixels, [(262.5, 212.5), (30, 30)], snap=False)
    first, second = result.eyes
    assert (first.index, first.mark, first.status) == (1, (262.5, 212.5), "corrected")
    assert first.position == (262, 212) and first.red_left < 0.5
    assert second.status != "corrected" and second.reason
    assert result.exit_code == 1 and result.status == second.status


SMALL = numpy.zeros((8, 8, 3), numpy.uint8)
HUGE = (20000, 20000, 3)  # 1.2 GB: made only when its case runs, never copied
BAD_INPUTS = [
    # pixels, eyes, keyword arguments, error, words the message must hold, what the case is about
    (SMALL.astype(numpy.float32), [(1, 1)], {}, TypeError, "dtype uint8", "float pixels"),
    (SMALL.astype(numpy.uint16), [(1, 1)], {}, TypeError, "dtype uint8", "16-bit pixels"),
    (SMALL[..., 0], [(1, 1)], {}, ValueError, "shape (8, 8)", "grey picture without channels"),
    (numpy.zeros((8, 8, 2), numpy.uint8), [(1, 1)], {}, ValueError, "(height, width, 3)", "two channels"),
    (numpy.zeros((8, 16, 3), numpy.uint8)[:, ::2], [(1, 1)], {}, ValueError, "C-contiguous", "strided view"),
    (numpy.zeros((0, 8, 3), numpy.uint8), [(1, 1)], {}, ValueError, "empty", "no pixels"),
    (HUGE, [(1, 1)], {}, ValueError, "larger than", "huge picture"),
    (SMALL, [(float("nan"), 1)], {}, ValueError, "finite", "NaN coordinate"),
    (SMALL, [(1, float("inf"))], {}, ValueError, "finite", "infinite coordinate"),
    (SMALL, [(8, 1)], {}, ValueError, "lies outside", "mark one past the right edge"),
    (SMALL, [(1, -0.5)], {}, ValueError, "lies outside", "mark above the top"),
    (SMALL, "1,1", {}, TypeError, "list of (x, y) pairs", "eyes as a string"),
    (SMALL, [(1, 2, 3)], {}, TypeError, "(x, y) pair", "a triple"),
    (SMALL, [("a", 1)], {}, TypeError, "(x, y) pair", "a word as coordinate"),
    (SMALL, [(1, 1)], {"darken": 101}, ValueError, "--darken 101", "darken out of range"),
    (SMALL, [(1, 1)], {"params": "REDE NUM1 PT0.5,0.5;"}, ValueError, "not both", "marks and a text"),
    (SMALL, [], {"params": "REDE NUM1 PT0.5"}, ValueError, "not a well-formed", "text without ';'"),
]


@pytest.mark.parametrize("pixels, eyes, keywords, error, words, about", BAD_INPUTS,
                         ids=[case[-1] for case in BAD_INPUTS])
def test_bad_input_is_refused_with_a_clear_message(pixels, eyes, keywords, error, words, about):
    if pixels is HUGE:
        pixels = numpy.zeros(HUGE, numpy.uint8)
    before = pixels.copy() if pixels.size < 10**6 else None
    with pytest.raises(error) as raised:
        redeye.fix(pixels, eyes, **keywords)
    assert words in str(raised.value), about
    if before is not None:
        numpy.testing.assert_array_equal(pixels, before)


def test_outside_mark_message_is_the_edits_own(demo, tmp_path):
    with pytest.raises(ValueError) as raised:
        redeye.fix(redeye.read_image(str(demo)), [(700, 10)])
    assert "--eye 700,10 (eye 1) lies outside the 640x480 picture" in str(raised.value)


def test_fix_file_errors_carry_the_commands_messages(demo, tmp_path):
    missing = tmp_path / "missing.png"
    command = command_fix(missing, tmp_path / "a.png", [(1, 1)])
    with pytest.raises(RuntimeError) as raised:
        redeye.fix_file(str(missing), str(tmp_path / "b.png"), eyes=[(1, 1)])
    assert command.returncode == 2
    assert command.stderr.strip() == "redeye: error: " + str(raised.value).replace(str(tmp_path / "b.png"),
                                                                                  str(tmp_path / "a.png"))
    assert not (tmp_path / "b.png").exists()
    with pytest.raises(RuntimeError, match="refusing to write over it"):
        redeye.fix_file(str(demo), str(demo), eyes=DEMO_EYES)
    with pytest.raises(ValueError):
        redeye.fix_file(str(demo), str(tmp_path / "c.png"), eyes=[(float("nan"), 1)])


def test_find_suggests_or_says_the_build_has_none(demo):
    try:
        suggestions = redeye.find(redeye.read_image(str(demo)))
    except ValueError as error:
        assert "no suggested marks" in str(error)
        return
    for x, y in DEMO_EYES:  # both pupils of the portrait suggested, about where a user clicks
        assert any(abs(found["x"] - x) <= 3 and abs(found["y"] - y) <= 3 and 0 < found["confidence"] <= 1
                   for found in suggestions), suggestions


def test_two_threads_give_the_same_results_as_one_at_a_time(demo):
    first = redeye.read_image(str(demo))
    second = numpy.ascontiguousarray(first[::-1, ::-1])  # the portrait turned half round: eyes elsewhere
    jobs = [(first, DEMO_EYES), (second, [(639 - x, 479 - y) for x, y in DEMO_EYES])]
    alone = [redeye.fix(pixels, eyes).pixels for pixels, eyes in jobs]
    assert not numpy.array_equal(alone[0], first) and not numpy.array_equal(alone[1], second)
    with ThreadPoolExecutor(max_workers=2) as pool:
        for _ in range(4):
            together = list(pool.map(lambda job: redeye.fix(*job).pixels, jobs))
            for expected, got in zip(alone, together):
                numpy.testing.assert_array_equal(got, expected)


def test_the_gil_is_released_while_correcting():
    # A large picture keeps the edit busy long enough for a Python thread to count meanwhile.
    pixels = numpy.full((3000, 4000, 3), 90, numpy.uint8)
    pixels[1000:1040, 1000:1040] = (200, 30, 30)
    counted = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counted[0] += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        before = counted[0]
        redeye.fix(pixels, [(1020, 1020)] * 8)
        during = counted[0] - before
    finally:
        stop.set()
        counter.join()
    assert during > 1000, f"a Python thread counted only {during} times during fix()"


def test_stubs_name_what_the_module_has():
    import ast
    import re
    stubs = ast.parse(pathlib.Path(redeye.__file__).with_name("redeye.pyi").read_text())
    for node in stubs.body:
        if isinstance(node, ast.FunctionDef):
            # pybind11 opens each docstring with the real signature: its parameter names, in order.
            signature = getattr(redeye, node.name).__doc__.splitlines()[0]
            assert re.findall(r"(\w+): ", signature.split("->")[0]) == \
                [argument.arg for argument in node.args.args + node.args.kwonlyargs], signature
        elif isinstance(node, ast.ClassDef):
            members = {item.name for item in node.body if isinstance(item, ast.FunctionDef)}
            assert members == {name for name in dir(getattr(redeye, node.name)) if not name.startswith("_")}, node.name
    public = {name for name in dir(redeye) if not name.startswith("_")}
    assert public == {node.name for node in stubs.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
