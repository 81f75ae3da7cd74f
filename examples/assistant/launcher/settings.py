"""Scenario settings that let tests script the host's behaviour.

Every setting is an environment variable named VORQ_SAMPLE_<NAME>. The same
names may also be keys of the JSON object in the file that VORQ_SAMPLE_SCENARIO
names; an environment variable wins over the file. File values may be any JSON
value; environment values are text (JSON text for the structured settings).
See README.md for the list.
"""

import json
import os

PREFIX = "VORQ_SAMPLE_"


class ScenarioError(Exception):
    """A setting that cannot be understood; the host reports it and stops."""


class Settings:
    def __init__(self, environ=None):
        self._env = dict(os.environ if environ is None else environ)
        self._file = {}
        path = self._env.get(PREFIX + "SCENARIO")
        if path:
            try:
                with open(path, "r", encoding="utf-8") as f:
                    data = json.load(f)
            except (OSError, ValueError) as e:
                raise ScenarioError(f"The scenario file {path} could not be read ({e}).")
            if not isinstance(data, dict):
                raise ScenarioError(f"The scenario file {path} does not hold a JSON object.")
            self._file = data

    def raw(self, name):
        """The setting's value, or None when it is not given. An empty
        environment value counts as given (some settings mean "empty")."""
        key = PREFIX + name
        if key in self._env:
            return self._env[key]
        return self._file.get(key)

    def text(self, name, default=None):
        value = self.raw(name)
        if value is None:
            return default
        if not isinstance(value, str):
            raise ScenarioError(f"{PREFIX}{name} must be text.")
        return value

    def flag(self, name):
        value = self.raw(name)
        if isinstance(value, bool):
            return value
        return value is not None and str(value).strip().lower() not in ("", "0", "false", "no")

    def number(self, name, default):
        value = self.raw(name)
        if value is None or value == "":
            return default
        try:
            result = float(value) if not isinstance(value, bool) else None
        except (TypeError, ValueError):
            result = None
        if result is None or result != result or result < 0:
            raise ScenarioError(f"{PREFIX}{name} must be a non-negative number.")
        return result

    def integer(self, name, default):
        value = self.raw(name)
        if value is None or value == "":
            return default
        try:
            return int(value)
        except (TypeError, ValueError):
            raise ScenarioError(f"{PREFIX}{name} must be an integer.")

    def structured(self, name, kind):
        """A JSON setting: parsed from text when it came from the environment."""
        value = self.raw(name)
        if value is None:
            return None
        if isinstance(value, str):
            try:
                value = json.loads(value)
            except ValueError as e:
                raise ScenarioError(f"{PREFIX}{name} is not valid JSON ({e}).")
        if not isinstance(value, kind):
            raise ScenarioError(f"{PREFIX}{name} must be a JSON {kind.__name__}.")
        return value
