#!/usr/bin/env python3
"""Recording a Wayland screen: our recorder (brisko-invoke's start_recording, screen-cast portal
and PipeWire) against wf-recorder (wlroots screencopy) with the same encoder settings, in the
headless session of scripts/wayland-session. Run through bench/wayland_capture.sh.

For each frame rate, each side records the same screen for SECONDS with libx264 ultrafast,
zerolatency, the "web" bit rate (0.08 bit per pixel per frame), and runs in a child process of
its own, so its CPU time and peak memory are its own (wait4). The compositor's CPU time during
each run is measured too: both sides' pictures are copied by it. A 60 fps client (GStreamer's
bouncing ball, 1280x720) keeps the screen moving, beside the session's own 30 fps one.

Columns: frames written against the frame slots of the file's duration; distinct frames
(mpdecimate drops repeats); CPU seconds per second of video of the side and of sway; peak
resident memory; time from the start to the first frame (ours: from the capturer's start, the
portal's session and remembered choice included, to the first picture, as its log says;
wf-recorder: from its process start to its output file holding data, which it opens at its
first frame).
"""
import argparse
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

WIDTH, HEIGHT = 1920, 1080
BITS_PER_PIXEL = 0.08  # the "web" quality


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def sway_pid():
    sock = os.environ.get("SWAYSOCK", "")
    m = re.search(r"sway-ipc\.\d+\.(\d+)\.sock$", sock)
    return int(m.group(1)) if m else None


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                          "-show_entries", "stream=nb_read_frames:format=duration", "-of", "json",
                          path], capture_output=True, text=True).stdout
    try:
        j = json.loads(out)
        return int(j["streams"][0]["nb_read_frames"]), float(j["format"]["duration"])
    except (ValueError, KeyError, IndexError):
        return 0, 0.0


def distinct(path):
    err = subprocess.run(["ffmpeg", "-v", "info", "-nostats", "-i", path, "-vf",
                          "mpdecimate,showinfo", "-f", "null", "-"], capture_output=True,
                         text=True).stderr
    return err.count("pts_time:")


def wait4(proc):
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = status
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0


def run_ours(invoke, fps, seconds, out, config):
    args = {"inputs": {"capture_target": {"variant": "screen", "id": 0}, "mode": "instant",
                       "recording_settings": {"video": {"frame_rate": fps, "quality": "web",
                                                        "preset": "ultrafast"},
                                              "audio": {"sample_rate": 48000, "bitrate": 128}}},
            "outputPath": out}
    env = dict(os.environ, XDG_CONFIG_HOME=config)
    log = open(out + ".log", "w")
    proc = subprocess.Popen([invoke], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=log, env=env, text=True, bufsize=1)
    sway = sway_pid()
    sway_before = cpu_seconds(sway)
    proc.stdin.write("start_recording " + json.dumps(args) + "\n")
    reply = proc.stdout.readline()
    if '"ok"' not in reply:
        sys.exit(f"our start failed: {reply}")
    time.sleep(seconds)
    proc.stdin.write("stop_recording {}\n")
    proc.stdin.close()
    proc.stdout.read()
    cpu, peak = wait4(proc)
    log.close()
    # The capturer logs the time from the start of its start (the portal's session, the
    # picker's answer, the stream) to the first picture.
    m = re.search(r"屏幕共享首帧用时 (\d+)ms", open(out + ".log").read())
    first_ms = float(m.group(1)) if m else None
    return cpu, peak, cpu_seconds(sway) - sway_before, first_ms


def run_wf(fps, seconds, out):
    bitrate = int(WIDTH * HEIGHT * fps * BITS_PER_PIXEL)
    # wf-recorder has no frame-rate option: it writes a picture per compositor frame (variable
    # rate); its filter makes the file constant-rate at the recording's rate, as ours is.
    argv = ["wf-recorder", "-o", "HEADLESS-1", "-F", f"fps={fps}", "-b", "0", "-c", "libx264",
            "-x", "yuv420p", "-p", "preset=ultrafast", "-p", "tune=zerolatency", "-p",
            f"b={bitrate}", "-p", f"maxrate={bitrate}", "-p", f"g={2 * fps}", "-f", out]
    sway = sway_pid()
    sway_before = cpu_seconds(sway)
    started = time.monotonic()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    first_ms = None
    deadline = started + seconds
    while time.monotonic() < deadline:
        if first_ms is None and os.path.exists(out) and os.path.getsize(out) > 0:
            first_ms = (time.monotonic() - started) * 1000
        time.sleep(0.005)
    proc.send_signal(signal.SIGINT)  # wf-recorder finishes its file on SIGINT
    cpu, peak = wait4(proc)
    return cpu, peak, cpu_seconds(sway) - sway_before, first_ms


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="the build folder holding brisko-invoke")
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--fps", default="30,60")
    a = ap.parse_args()
    invoke = os.path.join(a.build, "brisko-invoke")
    if not os.environ.get("BRISKO_WAYLAND_DIR"):
        sys.exit("run inside scripts/wayland-session (bench/wayland_capture.sh does)")
    work = tempfile.mkdtemp(prefix="brisko-wayland-bench.")
    client = subprocess.Popen(["gst-launch-1.0", "-q", "videotestsrc", "pattern=ball",
                               "is-live=true", "!",
                               "video/x-raw,width=1280,height=720,framerate=60/1", "!",
                               "waylandsink"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        time.sleep(2)  # the client's window is up
        subprocess.run(["swaymsg", f"[pid={client.pid}] floating enable, border none, "
                        "resize set 1280 720, move absolute position 640 360"],
                       stdout=subprocess.DEVNULL, check=False)
        print("| fps | side | frames written / slots | distinct frames | CPU s per s of video |"
              " sway CPU s per s | peak memory (MiB) | start to first frame (ms) |")
        print("|---|---|---|---|---|---|---|---|")
        for fps in [int(x) for x in a.fps.split(",")]:
            for side in ("brisko", "wf-recorder"):
                out = os.path.join(work, f"{side}-{fps}.mp4")
                if side == "brisko":
                    cpu, peak, sway_cpu, first = run_ours(invoke, fps, a.seconds, out,
                                                          os.path.join(work, "config"))
                else:
                    cpu, peak, sway_cpu, first = run_wf(fps, a.seconds, out)
                frames, duration = probe(out)
                slots = round(duration * fps)
                per = lambda x: x / duration if duration > 0 else 0
                first_text = f"{first:.0f}" if first is not None else "n/a"
                print(f"| {fps} | {side} | {frames} / {slots} | {distinct(out)} | {per(cpu):.2f} |"
                      f" {per(sway_cpu):.2f} | {peak:.0f} | {first_text} |", flush=True)
    finally:
        client.terminate()
        client.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
