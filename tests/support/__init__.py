"""Test support: signed payloads, release builder, release server, forward proxy, pytest fixtures."""
