"""Fixtures shared by every test run of this tree: those of the virtual recorder."""

pytest_plugins = ["vrec.pytest_plugin"]
