#!/usr/bin/env python3
"""Holds a TCP port for a test run by another program.

Binds all addresses on a port the kernel chooses, with SO_REUSEADDR and without
listening, prints the port number on a line of its own and keeps it until
standard input closes. The gateway's listener (SO_REUSEADDR too) can bind the
same port; the kernel hands it to no one else meanwhile, so another test
cannot be given it between choosing and use.
"""
import socket
import sys

held = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
held.bind(("0.0.0.0", 0))
print(held.getsockname()[1], flush=True)
sys.stdin.read()
