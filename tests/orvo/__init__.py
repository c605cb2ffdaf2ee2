"""Test stand-in for the Orvo-3 client library.

A process-local "cluster" keeps frames and models keyed by id; frames are pandas-backed and models
are trained with scikit-learn. `init("file:///path")` keeps the cluster's keyed frames and models
in that folder as well, so that a second process connecting to the same URL finds them. See
README.md for what is covered and how it differs from a real cluster.
"""
import copy
import time

from . import estimators, utils
from ._cluster import OrvoCluster, OrvoConnection, cloud_node, cloud_reply
from ._store import STORE
from .exceptions import OrvoConnectionError, OrvoError, OrvoResponseError, OrvoValueError
from .frame import OrvoFrame
from .two_dim_table import OrvoTwoDimTable

__version__ = "3.46.0.1"

_state = {"connection": None, "cluster": None, "started_at": time.time(), "jobs": [], "cloud": {},
          "refused": None}


def init(url=None, ip=None, port=None, **kwargs):
    """Connect to the cluster at `url` ("http://host:port", or "file:///folder" for a cluster kept
    in a folder). Without a URL, the in-process cluster at http://localhost:54321."""
    if url is None:
        url = "http://{}:{}".format(ip or "localhost", port or 54321)
    if not isinstance(url, str) or "://" not in url:
        raise OrvoConnectionError("Could not establish link to the cluster at {!r}".format(url))
    if _state["refused"] is not None:
        # As a real client does, the error names the URL exactly as given, user part included.
        raise OrvoConnectionError("Could not establish link to the cluster at {}: {}".format(url, _state["refused"]))
    connection = OrvoConnection(url, proxy=kwargs.get("proxy"))
    STORE.attach(connection.folder)
    _state["connection"] = connection
    _state["cluster"] = None
    return connection


def connect(server=None, url=None, ip=None, port=None, config=None, verbose=True, **kwargs):
    """Connect from a connection dictionary (keyword `config`), whose "url" (or "ip" and "port")
    names the cluster."""
    if config is not None:
        if not isinstance(config, dict):
            raise OrvoConnectionError("The connection configuration must be a mapping, got {!r}".format(config))
        conf = config.get("connect_params", config)
        url = conf.get("url") or url
        ip, port = conf.get("ip", ip), conf.get("port", port)
        if url is None and ip is None:
            raise OrvoConnectionError("The connection configuration names no cluster: {!r}".format(config))
    return init(url=url, ip=ip, port=port, **kwargs)


def connection():
    if _state["connection"] is None:
        raise OrvoConnectionError("Not connected to a cluster. Did you run `orvo.init()`?")
    return _state["connection"]


def api(endpoint, data=None, json=None, filename=None, save_to=None):
    """Raw REST call. Answers "GET /3/Cloud" and "GET /3/Jobs"."""
    conn = connection()
    conn.requests.append(endpoint)
    if endpoint == "GET /3/Cloud":
        reply = cloud_reply(__version__, _state["started_at"])
        reply.update(copy.deepcopy(_state["cloud"]))
        return reply
    if endpoint == "GET /3/Jobs":
        return {"jobs": [dict(job) for job in _state["jobs"]]}
    raise OrvoResponseError("Resource {} not found".format(endpoint), http_status=404)


def cluster():
    """The cluster-information object: the same object on every call, refreshed from the cluster."""
    connection()
    if _state["cluster"] is None:
        _state["cluster"] = OrvoCluster()._fill_from_orvocluster(api("GET /3/Cloud"))
    return _state["cluster"]


def get_frame(frame_id, **kwargs):
    connection()
    return OrvoFrame._wrap(STORE.frame_data(frame_id), register=False)


def get_model(model_id):
    connection()
    return STORE.get_model(model_id)


def frame(frame_id):
    """The frame's description: {"frames": [{"frame_id": {"name": ...}, "checksum": ..., ...}]}."""
    data = STORE.frame_data(frame_id)
    from .frame import checksum

    return {
        "frames": [
            {
                "frame_id": {"name": data.id, "type": "Key<Frame>"},
                "checksum": checksum(data),
                "rows": int(data.df.shape[0]),
                "num_columns": int(data.df.shape[1]),
                "columns": [{"label": n, "type": data.types[n]} for n in data.df.columns],
            }
        ]
    }


def remove(x, cascade=True):
    """Delete frames and models from the cluster: one frame, model or id, or a list of them."""
    items = x if isinstance(x, (list, tuple, set)) else [x]
    for item in items:
        if isinstance(item, OrvoFrame):
            STORE.remove(item._data.id)
        elif isinstance(item, str):
            STORE.remove(item)
        elif hasattr(item, "model_id") and isinstance(getattr(item, "model_id"), str):
            STORE.remove(item.model_id)
        elif item is None:
            continue
        else:
            raise OrvoValueError("remove() takes frames, models or ids, got {!r}".format(type(item)))


def remove_all(retained=None):
    keep = set(retained or [])
    for key in list(STORE.frames) + list(STORE.models):
        if key not in keep:
            STORE.remove(key)


def ls():
    """Keys of the keyed frames and the models on the cluster."""
    import pandas as pd

    return pd.DataFrame({"key": sorted(STORE.keyed) + sorted(STORE.models)})


def keyed_frames():
    """Ids of the frames that stay on the cluster until removed (uploads, predictions, splits)."""
    return set(STORE.keyed)


def models():
    return set(STORE.models)


def record_job(description, dest, msec, status="DONE", start_time=None):
    """Enter a finished job in the cluster's job list (training does this)."""
    _state["jobs"].append(
        {
            "key": {"name": "$0301{}$".format(dest), "type": "Key<Job>"},
            "description": description,
            "dest": {"name": dest, "type": "Key<Keyed>"},
            "status": status,
            "progress": 1.0,
            "start_time": int(start_time if start_time is not None else time.time() * 1000),
            "msec": int(msec),
        }
    )


def set_cloud(**fields):
    """Replace entries of the "GET /3/Cloud" reply (for tests): `nodes` (see `cloud_node`),
    `api_extensions`, `locked`, `build_too_old`, ... `cloud_size` follows `nodes` unless given. The
    cluster object shows them at its next refresh."""
    if "nodes" in fields and "cloud_size" not in fields:
        fields["cloud_size"] = len(fields["nodes"])
    _state["cloud"].update(copy.deepcopy(fields))


def refuse_connections(reason="Connection refused"):
    """Make `init` and `connect` fail with `reason` (for tests); None accepts connections again."""
    _state["refused"] = reason


def reset():
    """Empty the cluster and forget the connection (for tests)."""
    STORE.clear()
    STORE.attach(None)
    _state["connection"] = None
    _state["cluster"] = None
    _state["jobs"] = []
    _state["cloud"] = {}
    _state["refused"] = None
