"""The process-local cluster: frames and models keyed by id, optionally kept in a folder.

Frames made by user calls (uploads, predictions, splits, grouped results) and models are *keyed*:
they stay until `orvo.remove` deletes them. Frames that an operation derives on the way (a
selection, a mask, a factor column, ...) are *temporary*: they live while a Python handle refers to
them, like the lazy frames of the real client. `keyed_frames()` and `models()` therefore tell a
test exactly what a call left behind on the cluster.

With a folder (`orvo.init("file:///path")`), keyed frames and models are also written there as
pickles, so a second process that connects to the same URL finds them by key.
"""
import itertools
import os
import pickle
import weakref

from .exceptions import OrvoResponseError

_counter = itertools.count(1)


def new_id(prefix):
    return "{}_{}_sid_{:04x}".format(prefix, next(_counter), os.getpid() & 0xFFFF)


class Store:
    def __init__(self):
        self.folder = None
        self.frames = {}  # id -> frame data (the `_FrameData` of an OrvoFrame)
        self.keyed = set()  # ids of frames that stay until removed
        self.models = {}  # id -> OrvoModel
        self.removed = []  # every id removed, in order (for tests)

    # --- folder -------------------------------------------------------------------------------
    def attach(self, folder):
        self.folder = folder
        if folder:
            os.makedirs(os.path.join(folder, "frames"), exist_ok=True)
            os.makedirs(os.path.join(folder, "models"), exist_ok=True)

    def _path(self, kind, key):
        safe = key.replace(os.sep, "_")
        return os.path.join(self.folder, kind, safe + ".pkl")

    def _save(self, kind, key, obj):
        if self.folder:
            with open(self._path(kind, key), "wb") as fh:
                pickle.dump(obj, fh)

    def _load(self, kind, key):
        if self.folder and os.path.exists(self._path(kind, key)):
            with open(self._path(kind, key), "rb") as fh:
                return pickle.load(fh)
        return None

    def _unlink(self, kind, key):
        if self.folder and os.path.exists(self._path(kind, key)):
            os.remove(self._path(kind, key))

    # --- frames -------------------------------------------------------------------------------
    def put_frame(self, data, keyed):
        self.frames[data.id] = data
        if keyed:
            self.keyed.add(data.id)
            self._save("frames", data.id, data)

    def persist_frame(self, data):
        if data.id in self.keyed:
            self._save("frames", data.id, data)

    def rename_frame(self, data, new_id):
        old = data.id
        self.frames.pop(old, None)
        was_keyed = old in self.keyed
        self.keyed.discard(old)
        self._unlink("frames", old)
        data.id = new_id
        self.put_frame(data, was_keyed)

    def frame_data(self, key):
        data = self.frames.get(key)
        if data is None:
            data = self._load("frames", key)
            if data is not None:
                self.frames[key] = data
                self.keyed.add(key)
        if data is None:
            raise OrvoResponseError("Object '{}' not found for argument: key".format(key))
        return data

    def forget_temporary(self, key):
        if key not in self.keyed:
            self.frames.pop(key, None)

    # --- models -------------------------------------------------------------------------------
    def put_model(self, model):
        self.models[model.model_id] = model
        self._save("models", model.model_id, model)

    def get_model(self, key):
        model = self.models.get(key)
        if model is None:
            model = self._load("models", key)
            if model is not None:
                self.models[key] = model
        if model is None:
            raise OrvoResponseError("Object '{}' not found for argument: key".format(key))
        return model

    # --- removal ------------------------------------------------------------------------------
    def remove(self, key):
        self.removed.append(key)
        found = False
        if key in self.frames or (self.folder and os.path.exists(self._path("frames", key))):
            self.frames.pop(key, None)
            self.keyed.discard(key)
            self._unlink("frames", key)
            found = True
        if key in self.models or (self.folder and os.path.exists(self._path("models", key))):
            self.models.pop(key, None)
            self._unlink("models", key)
            found = True
        return found

    def clear(self):
        for key in list(self.frames) + list(self.models):
            self.remove(key)
        self.removed = []


STORE = Store()


def track_temporary(handle, data):
    """Drop a temporary frame from the cluster once its last handle is gone."""
    weakref.finalize(handle, STORE.forget_temporary, data.id)
