"""Display helpers of the client."""


def get_human_readable_bytes(size):
    """"1.5 GB" style text for a number of bytes."""
    size = float(size or 0)
    units = ["B", "KB", "MB", "GB", "TB", "PB"]
    i = 0
    while size >= 1024 and i < len(units) - 1:
        size /= 1024.0
        i += 1
    return ("{:d} {}" if i == 0 else "{:.3g} {}").format(int(size) if i == 0 else size, units[i])


def get_human_readable_time(time_ms):
    """"2 days 3 hours 4 mins 5.678 secs" style text for a number of milliseconds."""
    millis = int(time_ms or 0)
    secs, millis = divmod(millis, 1000)
    mins, secs = divmod(secs, 60)
    hours, mins = divmod(mins, 60)
    days, hours = divmod(hours, 24)
    parts = []
    for value, unit in ((days, "day"), (hours, "hour"), (mins, "min")):
        if value or parts:
            parts.append("{} {}{}".format(value, unit, "" if value == 1 else "s"))
    parts.append("{}.{:03d} secs".format(secs, millis) if millis else "{} secs".format(secs))
    return " ".join(parts)
