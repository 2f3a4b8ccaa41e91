"""Harness for the end-to-end tests: the real program under Wine on Xvfb, a scripted HTTPS
peer or the real feedback server on loopback, the prefix's real registry and Windows
Installer."""
