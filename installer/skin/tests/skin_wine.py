#!/usr/bin/env python3
"""Test driver of the installer skin: static checks of the DLL, the wine environment (Xvfb display,
wine prefix with a "Microsoft YaHei UI" font), the harness runs and the end-to-end installer.

Exit codes: 0 pass, 1 fail, 77 skip (a tool is missing outside CI; under CI a missing tool fails).
"""
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
import zlib

SKIP = 77
EXPORTS = {"Frame", "Page", "Button", "Label", "Input"}
IMPORTS = {"LoadLibraryExW", "GetProcAddress", "GlobalFree", "GetTickCount64"}


def fail(message):
    print("FAIL " + message, flush=True)
    sys.exit(1)


def missing(what):
    if os.environ.get("CI") == "true":
        fail("missing tool under CI: " + what)
    print("SKIP missing tool: " + what, flush=True)
    sys.exit(SKIP)


def tool(name, *candidates):
    for c in (name,) + candidates:
        path = c if os.path.isabs(c) else shutil.which(c)
        if path and os.access(path, os.X_OK):
            return path
    missing(name)


def wine64():
    return tool("/usr/lib/wine/wine64", "wine64")


def wineserver():
    return tool("/usr/lib/wine/wineserver", "wineserver")


# ---- static checks ----

MACHINES = {0x14C: "i386", 0x8664: "x86-64", 0xAA64: "arm64"}
# x87 compares and the status-word reads that go with them; the x86 DLL does its arithmetic on SSE2.
X87_COMPARES = {"fcom", "fcomp", "fcompp", "fucom", "fucomp", "fucompp", "fcomi", "fcomip", "fucomi", "fucomip",
                "ficom", "ficomp", "ftst", "fnstsw", "fstsw"}
PREFIXES = {"rep", "repz", "repe", "repnz", "repne", "lock", "data16", "addr16", "addr32", "cs", "ds", "es", "fs",
            "gs", "ss", "bnd", "notrack"}


def pe_machine(dll):
    """The machine field of the PE header, read directly so that any machine can be named."""
    with open(dll, "rb") as f:
        data = f.read(4096)
    if len(data) < 0x40 or data[:2] != b"MZ":
        return None
    offset = struct.unpack_from("<I", data, 0x3C)[0]
    if offset + 6 > len(data) or data[offset:offset + 4] != b"PE\0\0":
        return None
    return struct.unpack_from("<H", data, offset + 4)[0]


def x87_compares(objdump, dll):
    """Every x87 compare in the DLL's code (the DLL is stripped: all executable sections are read)."""
    listing = subprocess.run([objdump, "-d", "-M", "intel", "--no-show-raw-insn", dll], capture_output=True,
                             text=True, check=True).stdout
    found = []
    for line in listing.splitlines():
        m = re.match(r"^\s*([0-9a-fA-F]+):\s+(.*)$", line)
        if not m:
            continue
        words = m.group(2).split()
        while words and words[0] in PREFIXES:
            words = words[1:]
        if words and words[0] in X87_COMPARES:
            found.append("%s at 0x%s" % (words[0], m.group(1)))
    return found


def static_checks(objdump, dll):
    objdump = tool(objdump)
    if not os.path.exists(dll):
        missing("the mingw-w64 build of " + dll)
    problems = []

    machine = pe_machine(dll)
    if machine is None:
        fail("not a PE file: " + dll)
    if machine != 0x14C:
        problems.append("machine is %s (0x%04x), expected i386 (0x014c)" % (MACHINES.get(machine, "unknown"), machine))

    private = subprocess.run([objdump, "-p", dll], capture_output=True, text=True, check=True).stdout
    entry = re.search(r"AddressOfEntryPoint\s+([0-9a-fA-F]+)", private)
    if not entry or int(entry.group(1), 16) != 0:
        problems.append("has an entry point: " + (entry.group(1) if entry else "unknown"))

    names_section = private.split("[Ordinal/Name Pointer] Table", 1)
    exports = set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)\s*$", names_section[1], re.M)) if len(names_section) == 2 else set()
    if exports != EXPORTS:
        problems.append("exports %s, expected %s" % (sorted(exports), sorted(EXPORTS)))

    imports = {}
    current = None
    in_imports = False
    for line in private.splitlines():
        if line.startswith("The Import Tables"):
            in_imports = True
        elif in_imports and re.match(r"^The \w+ Table|^There is", line):
            in_imports = False
        if not in_imports:
            continue
        m = re.match(r"^\s*DLL Name:\s*(\S+)", line)
        if m:
            current = m.group(1).lower()
            imports[current] = set()
            continue
        m = re.match(r"^\s+[0-9a-fA-F]+\s+\d+\s+(\w+)\s*$", line)
        if m and current:
            imports[current].add(m.group(1))
    if set(imports) != {"kernel32.dll"}:
        problems.append("imports from %s, expected kernel32.dll only" % sorted(imports))
    functions = set().union(*imports.values()) if imports else set()
    if functions != IMPORTS:
        problems.append("imports %s, expected %s" % (sorted(functions), sorted(IMPORTS)))

    compares = x87_compares(objdump, dll)
    if compares:
        problems.append("x87 compare instructions: %d (%s)" % (len(compares), ", ".join(compares[:8])))

    for p in problems:
        print("FAIL " + p)
    if problems:
        sys.exit(1)
    print("ok   %s: i386, no entry point, exports %s, imports kernel32 %s, no x87 compare" % (
        os.path.basename(dll), sorted(exports), sorted(functions)))


def static_refuses(objdump, dll, message):
    """The static check must refuse this DLL, and for the given reason (a crash of the check is no refusal)."""
    result = subprocess.run([sys.executable, os.path.abspath(__file__), "static", objdump, dll], capture_output=True,
                            text=True)
    print(result.stdout + result.stderr, end="")
    if result.returncode == SKIP:
        sys.exit(SKIP)
    reasons = [line[5:] for line in result.stdout.splitlines() if line.startswith("FAIL ")]
    if result.returncode != 1 or not any(r.startswith(message) for r in reasons):
        fail("the static check did not refuse %s with \"%s\" (exit %d)" % (os.path.basename(dll), message,
                                                                             result.returncode))
    print("ok   refused %s: %s" % (os.path.basename(dll), message))


# ---- wine environment ----

def state_path(state_dir):
    return os.path.join(state_dir, "state.json")


def load_state(state_dir):
    try:
        with open(state_path(state_dir)) as f:
            return json.load(f)
    except OSError:
        fail("no wine environment in %s: the setup fixture did not run" % state_dir)


def wine_env(state, extra_overrides=""):
    env = dict(os.environ)
    env.update({
        "DISPLAY": ":%d" % state["display"],
        "WINEPREFIX": state["prefix"],
        "WINEDEBUG": "-all",
        # no Mono or Gecko download prompts
        "WINEDLLOVERRIDES": "mscoree,mshtml=" + (";" + extra_overrides if extra_overrides else ""),
    })
    return env


def stop_pid(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            if b"Xvfb" not in f.read():
                return
        os.kill(pid, signal.SIGTERM)
    except OSError:
        pass


def install_font(prefix):
    """Makes "Microsoft YaHei UI" exist for wine: a free CJK font renamed to that family."""
    try:
        from fontTools.ttLib import TTCollection
    except ImportError:
        missing("python3-fonttools")
    source = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"
    if not os.path.exists(source):
        missing("fonts-wqy-microhei")
    font = TTCollection(source).fonts[0]
    name = font["name"]
    name.names = [n for n in name.names if n.nameID not in (1, 2, 4, 6, 16, 17)]
    for platform in ((3, 1, 0x409), (1, 0, 0)):
        name.setName("Microsoft YaHei UI", 1, *platform)
        name.setName("Regular", 2, *platform)
        name.setName("Microsoft YaHei UI", 4, *platform)
        name.setName("MicrosoftYaHeiUI", 6, *platform)
    fonts = os.path.join(prefix, "drive_c", "windows", "Fonts")
    os.makedirs(fonts, exist_ok=True)
    font.save(os.path.join(fonts, "msyhui.ttf"))


def prepare_prefix(wine, server, env, prefix, log_path, attempt):
    """One set-up of a fresh prefix: wineboot, the font and its registration. Returns 0 when all worked."""
    with open(log_path, "a") as out:
        out.write("---- attempt %d\n" % attempt)
        out.flush()
        subprocess.run([server, "-k"], env=env, stdout=out, stderr=out, timeout=60)
        shutil.rmtree(prefix, ignore_errors=True)
        try:
            rc = subprocess.run([wine, "wineboot", "--init"], env=env, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=out, timeout=300).returncode
            out.write("wineboot exit %d\n" % rc)
            out.flush()
            if rc == 0:
                install_font(prefix)
                # DirectWrite's system collection lists the registered fonts only.
                rc = subprocess.run([wine, "reg", "add", r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\Fonts",
                                     "/v", "Microsoft YaHei UI (TrueType)", "/t", "REG_SZ", "/d", "msyhui.ttf", "/f"],
                                    env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                    timeout=120).returncode
                out.write("reg add exit %d\n" % rc)
        except subprocess.TimeoutExpired as e:
            out.write("timed out: %s\n" % " ".join(e.cmd))
            rc = -1
        out.flush()
        subprocess.run([server, "-w"], env=env, stdout=out, stderr=out, timeout=120)
    if rc == 0 and not os.path.isdir(os.path.join(prefix, "drive_c", "windows")):
        rc = 1
    return rc


def setup(state_dir):
    xvfb = tool("Xvfb")
    wine, server = wine64(), wineserver()
    os.makedirs(state_dir, exist_ok=True)
    if os.path.exists(state_path(state_dir)):
        old = json.load(open(state_path(state_dir)))
        stop_pid(old.get("xvfb_pid", 0))
    state_dir = os.path.abspath(state_dir)
    prefix = os.path.join(state_dir, "prefix")

    # Xvfb picks a free display itself and reports it on the pipe.
    read_fd, write_fd = os.pipe()
    log = open(os.path.join(state_dir, "xvfb.log"), "w")
    proc = subprocess.Popen([xvfb, "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                            pass_fds=(write_fd,), stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                            start_new_session=True)
    os.close(write_fd)
    display = b""
    deadline = time.time() + 20
    while not display.endswith(b"\n") and time.time() < deadline:
        chunk = os.read(read_fd, 16)
        if not chunk:
            break
        display += chunk
    os.close(read_fd)
    if not display.strip().isdigit():
        proc.terminate()
        fail("Xvfb did not start: " + open(os.path.join(state_dir, "xvfb.log")).read())
    state = {"display": int(display), "xvfb_pid": proc.pid, "prefix": prefix}
    with open(state_path(state_dir), "w") as f:
        json.dump(state, f)

    env = wine_env(state)
    log_path = os.path.join(state_dir, "wineboot.log")
    open(log_path, "w").close()
    # A loaded machine has been seen to fail a first prefix set-up; a second one from scratch is cheap
    # next to losing every wine test of the run.
    for attempt in range(1, 4):
        rc = prepare_prefix(wine, server, env, prefix, log_path, attempt)
        if rc == 0:
            break
    if rc != 0:
        with open(log_path, errors="replace") as f:
            tail = f.read().splitlines()[-40:]
        fail("wine prefix not set up (exit %d) after %d attempts; the end of wineboot.log:\n%s" %
             (rc, attempt, "\n".join(tail)))
    print("ok   wine prefix %s on display :%d" % (prefix, state["display"]))


def cleanup(state_dir):
    if not os.path.exists(state_path(state_dir)):
        return
    state = load_state(state_dir)
    server = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
    if os.path.exists(server):
        subprocess.run([server, "-k"], env=wine_env(state), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=60)
    stop_pid(state["xvfb_pid"])
    os.remove(state_path(state_dir))


def run_wine(state, args, log_path, overrides="", timeout=180, cwd=None):
    env = wine_env(state, overrides)
    with open(log_path, "w") as out:
        try:
            rc = subprocess.run([wine64()] + args, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT, timeout=timeout, cwd=cwd).returncode
        except subprocess.TimeoutExpired:
            rc = -1
        subprocess.run([wineserver(), "-w"], env=env, stdout=out, stderr=out, timeout=120)
    with open(log_path, errors="replace") as f:
        return rc, f.read()


def harness(state_dir, bin_dir, mode):
    state = load_state(state_dir)
    overrides = "d2d1=d" if mode == "pixels-gdi" else ""
    exe = os.path.join(bin_dir, "skin_harness.exe")
    if not os.path.exists(exe):
        missing("the mingw-w64 build of " + exe)
    rc, output = run_wine(state, [exe, mode], os.path.join(state_dir, "harness-%s.log" % mode), overrides)
    print(output, end="")
    if rc != 0 or not re.search(r"^0 failed", output, re.M):
        fail("harness %s exit %d" % (mode, rc))


# ---- end to end ----

def makensis(script, out, *defines):
    exe = tool("makensis")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    args = [exe, "-V2", "-NOCD", "-DOUTFILE=" + out] + ["-D" + d for d in defines] + [script]
    result = subprocess.run(args, capture_output=True, text=True)
    print(result.stdout + result.stderr, end="")
    if result.returncode != 0 or not os.path.exists(out):
        fail("makensis %s" % os.path.basename(script))
    print("ok   built %s (%d bytes)" % (out, os.path.getsize(out)))


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    parts = re.match(rb"P6\s+(?:#.*\s+)*(\d+)\s+(\d+)\s+(\d+)\s", data)
    if not parts or parts.group(3) != b"255":
        fail("unreadable screenshot " + path)
    w, h = int(parts.group(1)), int(parts.group(2))
    return w, h, data[parts.end():parts.end() + w * h * 3]


def write_png(path, w, h, rgb):
    rows = b"".join(b"\x00" + rgb[y * w * 3:(y + 1) * w * 3] for y in range(h))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


def xdotool(state, *args):
    env = dict(os.environ, DISPLAY=":%d" % state["display"])
    return subprocess.run([tool("xdotool")] + list(args), env=env, capture_output=True, text=True)


def find_window(state, title, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        found = xdotool(state, "search", "--name", title).stdout.split()
        for wid in found:
            geo = xdotool(state, "getwindowgeometry", "--shell", wid).stdout
            values = dict(line.split("=", 1) for line in geo.split() if "=" in line)
            if int(values.get("WIDTH", 0)) > 100:
                return wid, {k: int(v) for k, v in values.items() if k != "SCREEN" and v.lstrip("-").isdigit()}
        time.sleep(0.25)
    return None, None


def click_until(state, proc, at, done, timeout, again_after=10.0):
    """Clicks at `at` (screen x, y), then polls until done() holds or the installer has ended; clicks
    again only after a click changed nothing for `again_after` seconds (one lost on a busy display).
    False when `timeout` passes first."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        xdotool(state, "mousemove", str(at[0]), str(at[1]), "click", "1")
        retry = min(deadline, time.time() + again_after)
        while time.time() < retry:
            if done() or proc.poll() is not None:
                return True
            time.sleep(0.1)
    return False


def read_results(path):
    try:
        with open(path, encoding="latin-1") as f:
            return f.read()
    except OSError:
        return ""


def check_screenshot(w, rgb, x0, y0):
    """Pixel probes of the skinned window whose top-left corner is at (x0, y0) on the screen."""
    def pixel(x, y):
        i = ((y0 + y) * w + (x0 + x)) * 3
        return tuple(rgb[i:i + 3])

    def near(p, q, tolerance=4):
        return all(abs(a - b) <= tolerance for a, b in zip(p, q))

    lines, problems = [], []
    probes = [
        ("page background", (40, 320), (20, 20, 20)),
        ("progress fill at 40%", (40 + 20, 340), (0, 197, 232)),
        ("progress track", (40 + 560, 340), (50, 50, 50)),
        ("logo square", (340, 76), (0, 209, 250)),
        ("logo figure", (340, 111), (255, 255, 255)),
        ("primary button (Next)", (520 + 20, 370 + 20), (0, 197, 232)),
        ("secondary button (Cancel)", (370 + 20, 370 + 20), (41, 41, 41)),
        ("edit box frame", (40 + 4, 240 + 18), (35, 35, 35)),
        ("ticked check box", (40 + 2, 290 + 12), (0, 197, 232)),
    ]
    for name, (x, y), want in probes:
        got = pixel(x, y)
        ok = near(got, want)
        lines.append("%s %s at %d,%d = %s, expected %s" % ("ok  " if ok else "FAIL", name, x, y, got, want))
        if not ok:
            problems.append(name)
    # text: bright and dark pixels in the same area
    for name, x_range, y_range in (("header text", range(24, 120), range(10, 40)),
                                   ("white label text", range(40, 640), range(172, 200))):
        area = [pixel(x, y) for x in x_range for y in y_range]
        drawn = any(min(p) > 200 for p in area) and any(max(p) < 40 for p in area)
        lines.append("%s %s drawn" % ("ok  " if drawn else "FAIL", name))
        if not drawn:
            problems.append(name)
    return "".join(line + "\n" for line in lines), problems


def installer(state_dir, nsis_script, dll_dir, out_dir):
    state = load_state(state_dir)
    tool("import")
    os.makedirs(out_dir, exist_ok=True)
    exe = os.path.join(out_dir, "skin-test-setup-x64.exe")
    results = os.path.join(out_dir, "results.txt")
    for stale in (exe, results):
        if os.path.exists(stale):
            os.remove(stale)
    makensis(nsis_script, exe, "TARGET=amd64", "PLUGIN_DIR=" + dll_dir, "RESULTS=Z:" + results.replace("/", "\\"))

    env = wine_env(state)
    log = open(os.path.join(out_dir, "installer.log"), "w")
    proc = subprocess.Popen([wine64(), exe], env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    problems = []
    try:
        wid, geo = find_window(state, "Velune Skin Test", 60)
        if wid is None:
            fail("the installer window did not appear")
        # the page function writes its line once the page is skinned; the screenshots below wait for the paint
        deadline = time.time() + 60
        while time.time() < deadline and "page-loaded" not in read_results(results):
            time.sleep(0.2)
        wid, geo = find_window(state, "Velune Skin Test", 10)
        print("     window %s at %d,%d size %dx%d" % (wid, geo["X"], geo["Y"], geo["WIDTH"], geo["HEIGHT"]))
        if (geo["WIDTH"], geo["HEIGHT"]) != (680, 478):
            problems.append("window is %dx%d, expected 680x478" % (geo["WIDTH"], geo["HEIGHT"]))

        # Wine compiles its Direct3D shaders on the first Direct2D paint, which can take several seconds
        # on a cold cache: take screenshots until the painted window is there, or give up.
        ppm = os.path.join(out_dir, "screenshot.ppm")
        png = os.path.join(out_dir, "skin-screenshot.png")
        x0, y0 = geo["X"], geo["Y"]
        deadline = time.time() + 60
        while True:
            shot = subprocess.run([tool("import"), "-display", ":%d" % state["display"], "-window", "root", "-depth",
                                   "8", ppm], capture_output=True, text=True)
            if shot.returncode != 0:
                fail("screenshot failed: " + shot.stderr)
            w, h, rgb = read_ppm(ppm)
            report, shot_problems = check_screenshot(w, rgb, x0, y0)
            if not shot_problems or time.time() > deadline:
                break
            time.sleep(1.0)
        crop = b"".join(rgb[((y0 + y) * w + x0) * 3:((y0 + y) * w + x0 + 680) * 3] for y in range(478))
        write_png(png, 680, 478, crop)
        os.remove(ppm)
        print("     screenshot: " + png, flush=True)
        print(report, end="")
        problems += shot_problems

        # Click through: Next turns to the files page, whose section writes its lines; the installer then
        # closes itself (AutoCloseWindow), and only a window still open after that is closed by its button.
        button = (x0 + 590, y0 + 390)
        if not click_until(state, proc, button, lambda: "section=done" in read_results(results), 60):
            problems.append("the files page did not run its section after clicking Next")
        try:
            rc = proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            click_until(state, proc, button, lambda: False, 45)
            try:
                rc = proc.wait(timeout=1)
            except subprocess.TimeoutExpired:
                problems.append("the installer did not finish after clicking through")
                rc = -1
    finally:
        if proc.poll() is None:
            # a stuck installer or a crash dialog: end every process of this test's prefix
            proc.kill()
            subprocess.run([wineserver(), "-k"], env=env, timeout=60)
        subprocess.run([wineserver(), "-w"], env=env, timeout=120)
    text = read_results(results)
    if rc == -signal.SIGKILL and "gui-end=1" in text:
        # Wine's server kills a process whose teardown is slow (seen on a loaded machine); the installer
        # itself had already run its last function.
        print("     the installer ran to its end; wine killed the process during its teardown")
    elif rc != 0:
        problems.append("installer exit code %d" % rc)
    print("     results: " + " | ".join(text.split()))
    for key in ("gui-init-loaded=1", "page-loaded=1", "section-loaded=1", "section=done", "gui-end=1"):
        ok = key in text
        print("%s %s" % ("ok  " if ok else "FAIL", key))
        if not ok:
            problems.append(key)
    if problems:
        fail("; ".join(problems))


def main(argv):
    command = argv[1] if len(argv) > 1 else ""
    if command == "static":
        static_checks(argv[2], argv[3])
    elif command == "static-refuses":
        static_refuses(argv[2], argv[3], argv[4])
    elif command == "setup":
        setup(argv[2])
    elif command == "cleanup":
        cleanup(argv[2])
    elif command == "harness":
        harness(argv[2], argv[3], argv[4])
    elif command == "makensis":
        makensis(argv[2], argv[3], *argv[4:])
    elif command == "installer":
        installer(argv[2], argv[3], argv[4], argv[5])
    else:
        print(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
