"""What a reader needs of the date labels under a chart: each tick's label names that tick's instant in
the column's time zone, no two read the same, and no two labels' boxes overlap once drawn."""
import itertools

import matplotlib.dates as mdates
import pandas as pd
import pytest
from matplotlib.backends.backend_agg import FigureCanvasAgg


def _with_two_missing(stamps):
    column = pd.Series(stamps, name="when")
    column.iloc[[2, 7]] = pd.NaT
    return column


# Columns of 60 timestamps (naive, or in the time zone given), two of them missing: to the second over
# most of a year (across the change to summer time in Berlin), whole days over four days, hours over a day
# and a half.
DATE_SPANS = {
    "seconds over a year": lambda tz: _with_two_missing(
        pd.date_range("2013-01-01 00:00:01", periods=60, freq="145h", tz=tz)),
    "days": lambda tz: _with_two_missing(pd.date_range("2013-01-01", periods=4, freq="D", tz=tz).repeat(15)),
    "hours": lambda tz: _with_two_missing(pd.date_range("2013-01-01", periods=30, freq="h", tz=tz).repeat(2)),
}


def drawn_x_labels(ax):
    """The x tick labels drawn inside the axes' limits, with their tick locations."""
    low, high = sorted(ax.get_xlim())
    return [(at, label) for at, label in zip(ax.get_xticks(), ax.get_xticklabels())
            if low <= at <= high and label.get_visible() and label.get_text()]


def assert_readable_date_labels(fig, ax, tz):
    """Checks the x labels of `ax` (a chart of timestamps in `tz`, None for naive ones); returns the texts."""
    canvas = FigureCanvasAgg(fig)
    canvas.draw()
    renderer = canvas.get_renderer()
    drawn = drawn_x_labels(ax)
    texts = [label.get_text() for _, label in drawn]
    assert len(texts) >= 2 and len(set(texts)) == len(texts), texts
    for (at, _), text in zip(drawn, texts):
        stamp = pd.Timestamp(text)
        stamp = stamp.tz_localize(tz) if tz is not None else stamp
        assert mdates.date2num(stamp) == pytest.approx(at, abs=1e-6), (text, mdates.num2date(at, tz))
    boxes = [label.get_window_extent(renderer) for _, label in drawn]
    overlapping = [(texts[i], texts[j]) for (i, a), (j, b) in itertools.combinations(enumerate(boxes), 2)
                   if a.overlaps(b)]
    assert overlapping == []
    return texts
