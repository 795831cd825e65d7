"""The report's one table of targets: each figure beside its floor measured
in the same run, their ratio as the median with the minimum and maximum
over the run's alternating rounds, and a verdict that says when the
machine's noise hides the answer.

A row's ratios are one per round (or per batch of calls): the figure and
its floor taken close together, in turn. The verdict is "met" when every
round's ratio is within the target, "not met" when none is, and "hidden
by noise" when the target lies between the smallest and the largest ratio:
then this machine cannot tell. An instruction count is exact and has one
ratio.
"""

import statistics


class Target:
    def __init__(self, what, measured, floor, ratios, bound=None, better="lower", note="", single="exact"):
        """@measured and @floor are shown as given (text); @ratios is the
        list of per-round ratios; @bound the target ratio (None: reported
        only); @better "lower" (the ratio is at most @bound) or "higher"
        (at least); @single what one ratio alone is ("exact" for an
        instruction count)."""
        self.what = what
        self.measured = measured
        self.floor = floor
        self.ratios = [r for r in ratios if r == r]  # without NaN
        self.bound = bound
        self.better = better
        self.note = note
        self.single = single

    @property
    def verdict(self):
        if self.bound is None:
            return "reported"
        if not self.ratios:
            return "not measured"
        low, high = min(self.ratios), max(self.ratios)
        if self.better == "lower":
            good, bad = high <= self.bound, low > self.bound
        else:
            good, bad = low >= self.bound, high < self.bound
        return "met" if good else "not met" if bad else "hidden by noise"

    def ratio_text(self):
        if not self.ratios:
            return "—"
        median = statistics.median(self.ratios)
        if len(self.ratios) == 1:
            return f"{median:.3f} ({self.single})"
        return f"{median:.3f} ({min(self.ratios):.3f}–{max(self.ratios):.3f}, {len(self.ratios)} rounds)"

    def bound_text(self):
        if self.bound is None:
            return "—"
        return f"{'≤' if self.better == 'lower' else '≥'} {self.bound:g}×"


def markdown(targets):
    lines = ["| What | Measured | Floor (same run) | Ratio: median (min–max) | Target | Verdict |",
             "|---|---:|---:|---:|---|---|"]
    for t in targets:
        what = t.what + (f" ({t.note})" if t.note else "")
        lines.append(f"| {what} | {t.measured} | {t.floor} | {t.ratio_text()} | {t.bound_text()} | "
                     f"{t.verdict} |")
    return lines


def counts(targets):
    """{verdict: how many} over the rows that have a target."""
    out = {}
    for t in targets:
        if t.bound is not None:
            out[t.verdict] = out.get(t.verdict, 0) + 1
    return out


def paired(values, floors):
    """The ratios of two lists taken round by round."""
    return [v / f for v, f in zip(values, floors) if f]
