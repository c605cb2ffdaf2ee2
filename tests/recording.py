"""A logger for tests that keeps the warnings and errors a section reports."""


class Recorder:
    def __init__(self):
        self.warnings, self.errors = [], []

    def warning(self, text):
        self.warnings.append(text)

    def error(self, text):
        self.errors.append(text)

    def info(self, text):
        pass
