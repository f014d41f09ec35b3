"""One-shot timers on an injectable monotonic clock, run by the owner's loop."""

import heapq
import itertools
import time


class Timers:
    def __init__(self, clock=time.monotonic):
        self.clock = clock
        self._heap = []
        self._ids = itertools.count(1)
        self._live = {}

    def now(self):
        return self.clock()

    def start(self, delay_s, fn, *args):
        tid = next(self._ids)
        due = self.clock() + delay_s
        self._live[tid] = (fn, args)
        heapq.heappush(self._heap, (due, tid))
        return tid

    def cancel(self, tid):
        if tid is not None:
            self._live.pop(tid, None)
        return None

    def pending(self, tid):
        return tid is not None and tid in self._live

    def next_due(self):
        while self._heap and self._heap[0][1] not in self._live:
            heapq.heappop(self._heap)
        return self._heap[0][0] if self._heap else None

    def run_due(self):
        now = self.clock()
        while True:
            due = self.next_due()
            if due is None or due > now:
                return
            _, tid = heapq.heappop(self._heap)
            fn, args = self._live.pop(tid)
            fn(*args)
