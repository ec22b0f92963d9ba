#!/usr/bin/python3
"""A printer's SSDP side: answers every M-SEARCH for the printers' device type on port 1900 with one reply.
Meant to run inside a test's own network namespace (never on a real network). Prints "ready" once it listens,
then one line "search FROM_IP" per search it answers; ends when its standard input closes.
Usage: ssdp_printer.py IP SERIAL NAME MODEL"""
import select
import socket
import struct
import sys

GROUP = "239.255.255.250"
DEVICE_TYPE = "urn:bambulab-com:device:3dprinter:1"


def main():
    ip, serial, name, model = sys.argv[1:5]
    reply = (f"HTTP/1.1 200 OK\r\nST: {DEVICE_TYPE}\r\nLocation: {ip}\r\nUSN: {serial}\r\n"
             f"DevModel.bambu.com: {model}\r\nDevName.bambu.com: {name}\r\nDevSignal.bambu.com: -42\r\n\r\n").encode()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("0.0.0.0", 1900))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton("0.0.0.0")))
    print("ready", flush=True)
    while True:
        readable, _, _ = select.select([sock, sys.stdin], [], [])
        if sys.stdin in readable and not sys.stdin.readline():
            return
        if sock in readable:
            data, sender = sock.recvfrom(4096)
            if data.startswith(b"M-SEARCH") and DEVICE_TYPE.encode() in data:
                sock.sendto(reply, sender)
                print(f"search {sender[0]}", flush=True)


if __name__ == "__main__":
    main()
