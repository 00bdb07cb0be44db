#!/usr/bin/env python3
"""Reads the Google Benchmark JSON files of make bench and prints the table of ratios with their goals.

Each time is the median of the repetitions when there are several, else the single run's time. The last
line says whether every goal was met or names the missed ones; a missed goal never changes the exit
status. --smoke marks the line of a short run (make bench-smoke), whose timings are rough.
"""
import json
import re
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load(paths):
    runs, counters = {}, {}
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        aggregated = any(b.get("run_type") == "aggregate" for b in data["benchmarks"])
        for b in data["benchmarks"]:
            if aggregated and b.get("aggregate_name") != "median":
                continue
            name = b.get("run_name", b["name"]).replace("/real_time", "")
            name = re.sub(r"/iterations:\d+$", "", name)
            key = "real_time" if "/real_time" in b["name"] else "cpu_time"
            runs[name] = b[key] * UNIT_NS[b.get("time_unit", "ns")]
            counters[name] = {k: v for k, v in b.items() if isinstance(v, (int, float))}
    return runs, counters


def main(args):
    smoke = "--smoke" in args
    runs, counters = load([a for a in args if a != "--smoke"])
    rows = []
    missed = []

    def ratio(what, num, den, goal=None, better="low"):
        if num not in runs or den not in runs:
            return
        r = runs[num] / runs[den]
        met = ""
        if goal is not None:
            met = "yes" if (r <= goal if better == "low" else r >= goal) else "NO"
            if met == "NO":
                missed.append(what)
        goal_text = "" if goal is None else ("<= " if better == "low" else ">= ") + f"{goal:g}"
        rows.append((what, f"{runs[num] / 1e3:.1f} / {runs[den] / 1e3:.1f}", f"{r:.2f}", goal_text, met))

    # The frame against the bare OpenCV chain ("floor" in the names) and against itself with "Cleanse"
    # or "Show Contours" on, each with OpenCV's default threads and with one thread.
    sizes = ["640x480", "1280x720", "1920x1080"]
    for threads, suffix in (("default threads", ""), ("1 thread", "_1thread")):
        for s in sizes:
            ratio(f"frame {s}, 10 blobs, {threads}: plugin / chain", f"frame/{s}/blobs:10/plugin{suffix}",
                  f"frame/{s}/blobs:10/floor{suffix}", 0.5)
        ratio(f"frame 1280x720, 1000 blobs, {threads}: plugin / chain", f"frame/1280x720/blobs:1000/plugin{suffix}",
              f"frame/1280x720/blobs:1000/floor{suffix}", 1.0)
        for s in sizes:
            ratio(f"frame {s}, {threads}: Cleanse on / off", f"frame/{s}/blobs:10/plugin_cleanse{suffix}",
                  f"frame/{s}/blobs:10/plugin{suffix}", 1.2)
        for s in sizes:
            ratio(f"frame {s}, {threads}: Show Contours on / off", f"frame/{s}/blobs:10/plugin_contours{suffix}",
                  f"frame/{s}/blobs:10/plugin{suffix}", 2.5)
    # The memory floor: one read and one write of the frame on one thread.
    for s in sizes:
        for threads, suffix in (("default threads", ""), ("1 thread", "_1thread")):
            ratio(f"frame {s}, 10 blobs, {threads}: plugin / memory floor", f"frame/{s}/blobs:10/plugin{suffix}",
                  f"frame/{s}/blobs:10/memory_floor", 1.5 if s == "1920x1080" and not suffix else None)
    for s in sizes:
        ratio(f"frame {s}, 10 blobs: plugin, 1 thread / default", f"frame/{s}/blobs:10/plugin_1thread",
              f"frame/{s}/blobs:10/plugin")
        ratio(f"frame {s}, 10 blobs: chain, 1 thread / default", f"frame/{s}/blobs:10/floor_1thread",
              f"frame/{s}/blobs:10/floor")
    ratio("frame 1280x720, 1000 blobs: plugin, 1 thread / default", "frame/1280x720/blobs:1000/plugin_1thread",
          "frame/1280x720/blobs:1000/plugin")

    def absolute(what, name, goal_us):
        if name not in runs:
            return
        t = runs[name] / 1e3
        met = "yes" if t <= goal_us else "NO"
        if met == "NO":
            missed.append(what)
        rows.append((what, f"{t:.1f}", "", f"<= {goal_us:g} us", met))

    absolute("matching the 1000-disc scene, frame to frame", "BM_matchScene", 200)
    for n in (10, 100, 1000, 3000):
        ratio(f"matching P = N = {n}: full sort / matchBlobs", f"BM_sortAllPairs/{n}", f"BM_matchBlobs/{n}",
              20.0 if n == 1000 else None, better="high")

    live = [("640x480", 10, "tuio", "TUIO", 0.10), ("640x480", 10, "osc", "OSC", 0.10),
            ("1280x720", 1000, "tuio", "TUIO (tuio-max 200, mtu 1472)", 0.25),
            ("1280x720", 1000, "osc_65507", "OSC (mtu 65507)", 0.25),
            ("1280x720", 1000, "osc_1472", "OSC (mtu 1472)", None),
            ("1280x720", 1000, "osc_contours_65507", "OSC with outlines (mtu 65507)", None)]
    for size, blobs, name, what, goal in live:
        ratio(f"live {size}, {blobs} blobs: {what} extra / plugin", f"live/{size}/blobs:{blobs}/{name}",
              f"live/{size}/blobs:{blobs}/plugin", goal)
    for size, blobs in (("640x480", 10), ("1280x720", 1000)):
        ratio(f"live {size}, {blobs} blobs: on-screen geometry from outlines / plugin", f"live/{size}/blobs:{blobs}/screen_outlines",
              f"live/{size}/blobs:{blobs}/plugin")
        ratio(f"live {size}, {blobs} blobs: on-screen geometry from outlines / from measures",
              f"live/{size}/blobs:{blobs}/screen_outlines", f"live/{size}/blobs:{blobs}/screen_measures")

    # Media hosts at 1280x720: each build's time beyond the plugin's own, in plain copies of the same
    # frame from the same run. Goal: at most one copy.
    def extra_ratio(what, total, base, copy, goal=None):
        if total not in runs or base not in runs or copy not in runs:
            return
        extra = runs[total] - runs[base]
        r = extra / runs[copy]
        met = ""
        if goal is not None:
            met = "yes" if r <= goal else "NO"
            if met == "NO":
                missed.append(what)
        rows.append((what, f"{extra / 1e3:.1f} / {runs[copy] / 1e3:.1f}", f"{r:.2f}", "" if goal is None else f"<= {goal:g}", met))

    for blobs in (10, 1000):
        scene = f"media 1280x720, {blobs} blobs"
        for bits, element in ((32, "BGRx"), (24, "BGR")):
            base, copy = f"BM_plugin/blobs:{blobs}/bits:{bits}", f"BM_copy/blobs:{blobs}/bits:{bits}"
            extra_ratio(f"{scene}: element {element} extra / frame copy", f"BM_element/blobs:{blobs}/bits:{bits}/publish:1", base,
                        copy, 1.0)
            extra_ratio(f"{scene}: element {element} without message and metas extra / frame copy",
                        f"BM_element/blobs:{blobs}/bits:{bits}/publish:0", base, copy)
            extra_ratio(f"{scene}: mediakit filter, {bits}-bit, in place extra / frame copy", f"BM_mediakit/blobs:{blobs}/bits:{bits}",
                        base, copy)
        base, copy = f"BM_plugin/blobs:{blobs}/bits:32", f"BM_copy/blobs:{blobs}/bits:32"
        extra_ratio(f"{scene}: frei0r extra / frame copy", f"BM_frei0r/blobs:{blobs}/osc:0", base, copy, 1.0)
        extra_ratio(f"{scene}: frei0r with OSC extra / frame copy", f"BM_frei0r/blobs:{blobs}/osc:1", base, copy)

    # The tracker of velsark-host's track room, its own time per frame against an absolute goal.
    def within(what, name, goal_us):
        if name not in runs:
            return
        us = runs[name] / 1e3
        met = "yes" if us <= goal_us else "NO"
        if met == "NO":
            missed.append(what)
        rows.append((what, f"{us:.1f}", "", f"<= {goal_us:g} us", met))

    for scene in ("grid", "crowd", "churn"):
        within(f"tracker, 1000 blobs, {scene}: per frame", f"track/1000/{scene}", 300)
    for n in (100, 3000):
        for scene in ("grid", "crowd"):
            if f"track/{n}/{scene}" in runs:
                rows.append((f"tracker, {n} blobs, {scene}: per frame", f"{runs[f'track/{n}/{scene}'] / 1e3:.1f}", "", "", ""))
    if "track/1000/churn_default_gate" in runs:
        rows.append(("tracker, 1000 blobs, churn at the default gate", f"{runs['track/1000/churn_default_gate'] / 1e3:.1f}", "", "", ""))

    depth_names = {0: "8-bit", 2: "16-bit", 5: "32-bit float", 6: "64-bit float"}
    goals = {(0, 0): 1.0, (0, 1): 0.3, (2, 0): 0.5, (2, 1): 0.5, (5, 0): 1.0, (5, 1): 1.0}
    for depth in (0, 2, 5, 6):
        for w, h in ((640, 480), (1920, 1080)):
            for binary in (0, 1):
                args = f"{depth}/{w}/{h}/{binary}"
                ratio(f"raster moments {depth_names[depth]} {'binary' if binary else 'plain'} {w}x{h}: module / cv::moments",
                      f"BM_cvMomentsScaled/{args}", f"BM_cvMoments_OpenCV/{args}", goals.get((depth, binary)))

    # velsark-host on vtest.avi: per-frame stages from the runs' own manifests (milliseconds). The
    # smoke run uses a small generated clip, on which the goals (stated for vtest) are not judged.
    def host_ratio(what, num, den, goal):
        r = num / den
        if smoke:
            rows.append((what.replace("vtest", "smoke clip"), f"{num * 1e3:.1f} / {den * 1e3:.1f}", f"{r:.2f}",
                         f"<= {goal:g} on vtest", ""))
            return
        met = r <= goal
        if not met:
            missed.append(what)
        rows.append((what, f"{num * 1e3:.1f} / {den * 1e3:.1f}", f"{r:.2f}", f"<= {goal:g}", "yes" if met else "NO"))

    none = counters.get("BM_host_frames_none/iterations:1/manual_time")
    video = counters.get("BM_host_frames_video/iterations:1/manual_time")
    alone = counters.get("BM_encode_alone/iterations:1/manual_time")
    if none:
        host_ratio("velsark-host vtest --frames none: host / plugin, per frame", none["host_ms"], none["plugin_ms"], 0.5)
    if video and alone:
        bound = max(video["decode_ms"] + video["plugin_ms"], alone["encode_ms"])
        host_ratio("velsark-host vtest video: wall / max(decode + plugin, encode alone)", video["wall_ms"], bound, 1.2)
    realtime = counters.get("BM_host_realtime_delay/iterations:1/manual_time")

    # The preparation stage on the clip's frames at 768 x 576: medians per frame from the runs' counters.
    # The smoke run's clip moves all over (testsrc2), so its goal (stated for vtest) is not judged.
    def median_us(name):
        return counters.get(name + "/manual_time", {}).get("median_us")

    plugin_us = median_us("prepare/plugin/recipe/1thread")
    camera_us = median_us("prepare/plugin/recipe/camera_frames/1thread")
    if plugin_us and camera_us:
        rows.append(("plugin at the recipe, median a frame: on the recipe's prepared pictures / on the camera's own frames",
                     f"{plugin_us:.1f} / {camera_us:.1f}", f"{plugin_us / camera_us:.2f}", "", ""))
    if plugin_us:
        stages = [("prepare 768x576, adaptive + blur 2 + mask, 1 thread: stage / plugin at the recipe, median a frame",
                   "prepare/adaptive/blur:2/mask/1thread", 1.0),
                  ("prepare 768x576, the recipe's own preparation (model scale 0.25, blur 3): stage / plugin", "prepare/adaptive/recipe/1thread", None),
                  ("prepare 768x576, adaptive + blur 2 + mask, OpenCV's threads: stage / plugin", "prepare/adaptive/blur:2/mask/threads", None),
                  ("prepare 768x576, learn + blur 2 + mask: stage / plugin", "prepare/learn/blur:2/mask/1thread", None)]
        stages += [(f"prepare 768x576, adaptive + blur 2 + mask at model scale {s}: stage / plugin",
                    f"prepare/adaptive/blur:2/mask/scale:{s}/1thread", None) for s in ("1", "0.5", "0.25", "0.2", "0.1667")]
        for what, name, goal in stages:
            us = median_us(name)
            if us is None:
                continue
            r = us / plugin_us
            if smoke:
                rows.append((what.replace("prepare 768x576", "prepare smoke clip at 768x576"), f"{us:.1f} / {plugin_us:.1f}", f"{r:.2f}",
                             "" if goal is None else f"<= {goal:g} on vtest", ""))
                continue
            met = "" if goal is None else ("yes" if r <= goal else "NO")
            if met == "NO":
                missed.append(what)
            rows.append((what, f"{us:.1f} / {plugin_us:.1f}", f"{r:.2f}", "" if goal is None else f"<= {goal:g}", met))

    header = ("measure", "times (us)", "ratio", "goal", "met")
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(5)]
    line = lambda r: "| " + " | ".join(c.ljust(widths[i]) for i, c in enumerate(r)) + " |"
    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))

    geometry = [(n, c) for n, c in counters.items() if n.startswith("live/") and "/screen_" in n and c.get("blobs")]
    if geometry:
        print()
        print("| on-screen geometry of one frame | blobs | outline points a blob | ns a blob |")
        print("|---|---|---|---|")
        for name, c in geometry:
            print(f"| {name.replace('live/', '')} | {c['blobs']:.0f} | {c.get('points_per_blob', 0):.1f} | {runs[name] / c['blobs']:.0f} |")

    delays = [(n, c) for n, c in counters.items() if n.startswith("live/") and n.endswith("/delay")]
    if delays:
        print()
        print("| live delay, arrival to datagrams leaving (TUIO + OSC) | median (us) | p95 (us) | plugin (us) | goal: p95 <= plugin + 2000 | met | frames dropped |")
        print("|---|---|---|---|---|---|---|")
        for name, c in delays:
            p95, plugin_us = c.get("delay_p95_us", 0), c.get("plugin_us", 0)
            if p95 > plugin_us + 2000:
                missed.append(f"live delay {name.replace('live/', '').replace('/delay', '')}")
            print(f"| {name.replace('live/', '').replace('/delay', '')} | {c.get('delay_median_us', 0):.0f} | {p95:.0f} | "
                  f"{plugin_us:.0f} | <= {plugin_us + 2000:.0f} | {'yes' if p95 <= plugin_us + 2000 else 'NO'} | "
                  f"{c.get('frames_dropped', 0):.0f} |")

    if realtime:
        p95, median, plugin_ms = realtime["delay_p95_ms"], realtime["delay_median_ms"], realtime["plugin_ms"]
        met = p95 <= plugin_ms + 2
        if not met:
            missed.append("velsark-host real-time delay")
        print()
        clip = "smoke clip" if smoke else "vtest"
        print(f"| velsark-host {clip} in real time (100 fps), arrival to datagrams leaving (TUIO + OSC) | median (ms) | p95 (ms) | plugin (ms) | goal: p95 <= plugin + 2 ms | met | frames dropped |")
        print("|---|---|---|---|---|---|---|")
        print(f"| {realtime.get('frames', 0):.0f} frames | {median:.3f} | {p95:.3f} | {plugin_ms:.3f} | <= {plugin_ms + 2:.3f} | "
              f"{'yes' if met else 'NO'} | {realtime.get('dropped', 0):.0f} |")

    consoles = [(n, c) for n, c in counters.items() if n.startswith("console/")]
    if consoles:
        print()
        print("| console, free-running file (768x576) | analysis fps, 0 / 1 / 4 viewers | slowdown, 1 viewer | 4 viewers | goal | met "
              "| console's calls on the analysis thread, 0 / 1 / 4 (us a frame) | plugin (us) | pictures a second per viewer |")
        print("|---|---|---|---|---|---|---|---|---|")
        for name, c in consoles:
            what = name.split("/")[2].replace("blobs:", "") + " blobs"
            slow1, slow4 = c.get("slowdown_1", 0), c.get("slowdown_4", 0)
            met = slow1 <= 0.05 and slow4 <= 0.05
            if not met:
                missed.append(f"console {what}: viewers slow the analysis")
            fps = " / ".join(f"{c.get(f'v{v}_analysis_fps', 0):.0f}" for v in (0, 1, 4))
            calls = " / ".join(f"{c.get(f'v{v}_console_us', 0):.1f}" for v in (0, 1, 4))
            print(f"| {what} | {fps} | {100 * slow1:+.1f} % | {100 * slow4:+.1f} % | <= 5 % | {'yes' if met else 'NO'} | {calls} | "
                  f"{c.get('v0_plugin_us', 0):.0f} | {c.get('pictures_per_s', 0):.1f} |")

    memory = [(n, c) for n, c in counters.items() if n.startswith("BM_memoryOverFrames")]
    if memory:
        print()
        print("| memory run | RSS after 1,000 frames (KiB) | after the rest (KiB) | growth (KiB) | goal | met | own allocations per frame | bytes per frame |")
        print("|---|---|---|---|---|---|---|---|")
        for name, c in memory:
            later = next((v for k, v in c.items() if k.startswith("rss_after_") and k != "rss_after_1000_KiB"), 0)
            growth = c.get("rss_growth_KiB", 0)
            if growth > 1024:
                missed.append(f"memory growth {name.replace('BM_memoryOverFrames/', '')}")
            print(f"| {name.replace('BM_memoryOverFrames/', '')} | {c.get('rss_after_1000_KiB', 0):.0f} | {later:.0f} | "
                  f"{growth:.0f} | <= 1024 | {'yes' if growth <= 1024 else 'NO'} | {c.get('allocs_per_frame', 0):.2f} | "
                  f"{c.get('alloc_bytes_per_frame', 0):.0f} |")

    print()
    kind = "bench (smoke run, rough timings)" if smoke else "bench"
    if missed:
        print(f"{kind}: {len(missed)} goal(s) MISSED: " + "; ".join(missed))
        if smoke:
            print(f"{kind}: a miss here is a hint, not a verdict; make bench on a quiet machine measures it")
    else:
        print(f"{kind}: every goal met")


if __name__ == "__main__":
    main(sys.argv[1:])
