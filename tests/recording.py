"""Stand-ins the tests share: a logger that keeps what a section reports, the errors the package logs,
the configuration a report run hands a section, a formatted table read back as a frame, and the processes
a killed run left running."""
import contextlib
import logging
import time

import pandas as pd

from orvo_vellix import Config


class Recorder:
    """A logger for tests: every line, in order, as (level, text); the warnings and errors also apart."""

    def __init__(self):
        self.lines, self.warnings, self.errors = [], [], []

    def info(self, text):
        self.lines.append(("info", str(text)))

    def warning(self, text):
        self.lines.append(("warning", str(text)))
        self.warnings.append(str(text))

    def error(self, text):
        self.lines.append(("error", str(text)))
        self.errors.append(str(text))

    def texts(self, *levels):
        """The texts logged at `levels` (at any level when none is named), in order."""
        return [text for level, text in self.lines if not levels or level in levels]


class _ErrorRecords(logging.Handler):
    def __init__(self):
        super().__init__(logging.ERROR)
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())


@contextlib.contextmanager
def logged_errors(name=None):
    """The messages logged at ERROR or above through the `logging` logger `name` (the root logger when
    None) while the block runs; the list fills as they come."""
    handler = _ErrorRecords()
    logger = logging.getLogger(name)
    logger.addHandler(handler)
    try:
        yield handler.messages
    finally:
        logger.removeHandler(handler)


RUN_FACTS = ("problem_type", "response", "default_metric", "train_cols", "frames")
# The settings the constructor derives others from (which templates, where they are).
MADE_WITH = ("images_dir", "output_path", "template_path", "template_sections_path", "template_dirs",
             "main_template_type")


def section_config(images=None, **settings):
    """A `Config` as the report run hands it to a section: `images` (a folder nobody has made) as its
    images folder, the facts the run learns (`RUN_FACTS`) in `runtime` (a list there is this config's own
    copy), the settings of `MADE_WITH` through the constructor and every other one set afterwards as a
    caller may set it, unchecked, so that a section meets odd values too."""
    facts = {name: settings.pop(name) for name in RUN_FACTS if name in settings}
    if images is not None:
        settings["images_dir"] = str(images)
    config = Config(**{name: settings.pop(name) for name in MADE_WITH if name in settings})
    for name, value in settings.items():
        setattr(config, name, value)
    config.runtime.update({name: list(value) if isinstance(value, (list, tuple)) else value
                           for name, value in facts.items()})
    return config


def as_frame(table, index=None):
    """What a template shows of a formatted table: a frame of its texts, indexed by the column `index`
    when one is named."""
    frame = pd.DataFrame(table.rows, columns=table.columns)
    return frame if index is None else frame.set_index(index)


def left_running(processes, seconds=60):
    """The psutil `processes` still running after up to `seconds` (an ended one that nobody reaped has
    ended); those are killed, so that a failing test leaves none behind."""
    import psutil

    def ended(process):
        try:
            return process.status() == psutil.STATUS_ZOMBIE
        except psutil.NoSuchProcess:
            return True

    for _ in range(int(seconds * 10)):
        if all(ended(process) for process in processes):
            break
        time.sleep(0.1)
    alive = [process for process in processes if not ended(process)]
    for process in alive:
        process.kill()
    return alive
