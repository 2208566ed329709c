"""Fixtures shared by every test run of this tree: those of the virtual recorder."""

# vrec.tls adds the test PKI (fixture pki) for the HTTPS tests.
pytest_plugins = ["vrec.pytest_plugin", "vrec.tls"]
