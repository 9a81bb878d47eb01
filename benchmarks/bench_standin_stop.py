"""How long the stand-in HTTP server takes to stop: a suite's teardowns wait for it hundreds of
times. Its serving thread waits on connections and on a wake-up that stop() sends; it used to
poll for the stop every 50 ms, and a stop took 50 ms (some 40 s over the suite's teardowns).
Medians over repeated start/stop of an idle server and of one that answered a request.
Goal: under 1 ms.
"""

import statistics
import time
import urllib.request

from tide_loom_kernel.standin.httpd import RecordingHttpServer

RUNS = 100
GOAL_MS = 1.0


def stop_ms(answered: bool) -> float:
    server = RecordingHttpServer()
    server.route("GET", "/ping", body={"ok": True})
    server.start()
    if answered:
        with urllib.request.urlopen(server.url("/ping"), timeout=5) as response:
            response.read()
    started = time.perf_counter()
    server.stop()
    return (time.perf_counter() - started) * 1000


def main() -> None:
    for answered in (False, True):
        median = statistics.median(stop_ms(answered) for _ in range(RUNS))
        verdict = "within" if median < GOAL_MS else "OVER"
        label = "after one request" if answered else "idle"
        print(f"stop, {label:18} {median:8.3f} ms ({verdict} the {GOAL_MS:.1f} ms goal)")


if __name__ == "__main__":
    main()
