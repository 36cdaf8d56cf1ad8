# SPDX-License-Identifier: GPL-2.0-or-later
"""Vardek's test harness for Python.

vardek.harness loads a Vardek program into a kernel of its own and calls its
functions by name; vardek.pytest_plugin gives each pytest test a fresh root
directory to run them in.
"""
