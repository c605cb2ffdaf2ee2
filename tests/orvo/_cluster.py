"""Connection and cluster-information objects."""
import os
import socket
import time


class OrvoConnection:
    def __init__(self, url, proxy=None):
        self.base_url = url.rstrip("/")
        self.proxy = proxy
        self.requests = []  # routes asked through `orvo.api`, in order

    @property
    def folder(self):
        if self.base_url.startswith("file://"):
            return self.base_url[len("file://"):] or "/"
        return None

    def __repr__(self):
        return "<OrvoConnection to {}>".format(self.base_url)


def cloud_node(index, **fields):
    """One node of the "GET /3/Cloud" reply, with `fields` replacing its entries."""
    node = _node(index)
    node.update(fields)
    return node


def _node(index):
    return {
        "h2o": "/127.0.0.1:{}".format(54321 + index),
        "ip_port": "127.0.0.1:{}".format(54321 + index),
        "healthy": True,
        "last_ping": int(time.time() * 1000),
        "pid": os.getpid(),
        "num_cpus": os.cpu_count() or 1,
        "cpus_allowed": len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1),
        "nthreads": os.cpu_count() or 1,
        "free_mem": 4 * 1024**3,
        "max_mem": 8 * 1024**3,
        "mem_value_size": 0,
        "sys_load": 0.0,
    }


def cloud_reply(version, started_at):
    """The reply of "GET /3/Cloud" for this single-node cluster."""
    now = time.time()
    return {
        "version": version,
        "branch_name": "rel-standin",
        "build_number": "1",
        "build_age": "1 month",
        "build_too_old": False,
        "node_idx": 0,
        "cloud_name": "orvo_standin_{}".format(socket.gethostname()),
        "cloud_size": 1,
        "cloud_uptime_millis": int((now - started_at) * 1000),
        "cloud_internal_timezone": "UTC",
        "datafile_parser_timezone": "UTC",
        "cloud_healthy": True,
        "bad_nodes": 0,
        "consensus": True,
        "locked": True,
        "is_client": False,
        "internal_security_enabled": False,
        "nodes": [_node(0)],
        "api_extensions": [],
    }


class OrvoCluster:
    """Cluster information, refreshed in place from the reply of "GET /3/Cloud"."""

    REFRESH_INTERVAL = 1.0

    def __init__(self):
        self._retrieved_at = None
        self._props = {}

    def _fill_from_orvocluster(self, cluster_info):
        self._props = dict(cluster_info)
        self._retrieved_at = time.time()
        return self

    def __getattr__(self, name):
        props = self.__dict__.get("_props", {})
        if name in props:
            return props[name]
        raise AttributeError("'OrvoCluster' object has no attribute '{}'".format(name))

    def list_api_extensions(self):
        return list(self._props.get("api_extensions", []))

    def list_jobs(self):
        from . import api

        return api("GET /3/Jobs")["jobs"]

    def is_running(self):
        return True

    def show_status(self, detailed=False):
        print(self._props)

    def shutdown(self, prompt=False):
        return None
