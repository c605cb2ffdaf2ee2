"""Loggers for tests: one that a section is handed and that keeps what it reports, and the errors the
package logs meanwhile."""
import contextlib
import logging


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
