"""Client errors. As with a REST reply, the first argument carries the server's message in `msg`."""


class OrvoErrorMessage:
    def __init__(self, msg, http_status=412):
        self.msg = msg
        self.http_status = http_status
        self.error_url = "/3/Frames"

    def __str__(self):
        return self.msg

    def __repr__(self):
        return "OrvoErrorMessage({!r})".format(self.msg)


class OrvoError(Exception):
    """Base of the client's errors."""


class OrvoResponseError(OrvoError):
    def __init__(self, msg, http_status=412):
        super().__init__(msg if isinstance(msg, OrvoErrorMessage) else OrvoErrorMessage(msg, http_status))

    @property
    def msg(self):
        return self.args[0].msg

    def __str__(self):
        return "Server error {}:\n  msg = {}".format(type(self).__name__, self.args[0].msg)


class OrvoValueError(OrvoError, ValueError):
    pass


class OrvoConnectionError(OrvoError):
    pass
