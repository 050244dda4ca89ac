#!/usr/bin/python3
"""A stand-in for the UDisks2 service on a private bus, for tests.

It presents one loop device that the test attached as a removable USB stick
with a mounted partition, and one loop device without a drive. OpenDevice
opens the real loop device with the flags asked for and hands the descriptor
back, as UDisks2 does after authorisation; while the file LOG.hold exists, an
OpenDevice for writing waits (for a minute at most), as one waiting for the
user's authorisation would. Unmount forgets the partition's mount point.
Every call that changes something is appended to the log file, one line each.

Usage: mock_udisks.py ADDRESS DEVICE SERIAL LOG [MOUNT_POINT]
The partition is mounted at MOUNT_POINT, by default /media/mock/MOCKDATA.
Prints READY once the service name is owned.
"""
import os
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

ADDRESS, DEVICE, SERIAL, LOG = sys.argv[1:5]
MOUNT_POINT = sys.argv[5] if len(sys.argv) > 5 else "/media/mock/MOCKDATA"
ROOT = "/org/freedesktop/UDisks2"
NAME = os.path.basename(DEVICE)
DRIVE_PATH = ROOT + "/drives/Mock_Stick_" + SERIAL.replace("-", "_")
BLOCK_PATH = ROOT + "/block_devices/" + NAME
PART_PATH = ROOT + "/block_devices/" + NAME + "p1"
LOOSE_PATH = ROOT + "/block_devices/loop_without_drive"
BLOCK = "org.freedesktop.UDisks2.Block"
FS = "org.freedesktop.UDisks2.Filesystem"


def log(line):
    with open(LOG, "a") as out:
        out.write(line + "\n")


def bytes_of(text):
    return dbus.Array([dbus.Byte(b) for b in text.encode() + b"\0"], signature="y")


stat = os.stat(DEVICE)
with open(DEVICE, "rb") as device:
    SIZE = device.seek(0, os.SEEK_END)

OBJECTS = {
    DRIVE_PATH: {
        "org.freedesktop.UDisks2.Drive": {
            "Vendor": "Mock", "Model": "Stick", "Serial": SERIAL,
            "Size": dbus.UInt64(SIZE), "Removable": True, "MediaRemovable": True,
            "MediaAvailable": True, "Optical": False, "ConnectionBus": "usb",
            "Ejectable": True, "RotationRate": dbus.Int32(0),
        },
    },
    BLOCK_PATH: {
        BLOCK: {
            "Device": bytes_of(DEVICE), "PreferredDevice": bytes_of(DEVICE),
            "DeviceNumber": dbus.UInt64(stat.st_rdev), "Size": dbus.UInt64(SIZE),
            "Drive": dbus.ObjectPath(DRIVE_PATH), "HintSystem": False, "IdLabel": "",
            "Symlinks": dbus.Array([bytes_of("/dev/disk/by-id/mock")], signature="ay"),
        },
        "org.freedesktop.UDisks2.PartitionTable": {"Type": "dos"},
    },
    PART_PATH: {
        BLOCK: {
            "Device": bytes_of(DEVICE + "p1"), "PreferredDevice": bytes_of(DEVICE + "p1"),
            "DeviceNumber": dbus.UInt64(os.makedev(4095, 999999)), "Size": dbus.UInt64(SIZE // 2),
            "Drive": dbus.ObjectPath(DRIVE_PATH), "HintSystem": False, "IdLabel": "MOCKDATA",
        },
        "org.freedesktop.UDisks2.Partition": {"Table": dbus.ObjectPath(BLOCK_PATH),
                                              "Number": dbus.UInt32(1)},
        FS: {"MountPoints": dbus.Array([bytes_of(MOUNT_POINT)], signature="ay")},
    },
    LOOSE_PATH: {
        BLOCK: {"Device": bytes_of("/dev/loop_without_drive"), "DeviceNumber": dbus.UInt64(2),
                "Size": dbus.UInt64(4096), "Drive": dbus.ObjectPath("/"), "HintSystem": False},
    },
}


class Manager(dbus.service.Object):
    @dbus.service.method("org.freedesktop.DBus.ObjectManager", in_signature="",
                         out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        return OBJECTS


class Block(dbus.service.Object):
    @dbus.service.method(BLOCK, in_signature="sa{sv}", out_signature="h")
    def OpenDevice(self, mode, options):
        flags = int(options.get("flags", 0))
        log("OpenDevice %s %d" % (mode, flags))
        # A test holds the call, as an authorisation prompt would.
        waited = 0
        while mode == "rw" and os.path.exists(LOG + ".hold") and waited < 1200:
            time.sleep(0.05)
            waited += 1
        access = os.O_RDWR if mode == "rw" else os.O_RDONLY
        try:
            fd = os.open(DEVICE, access | flags)
        except OSError as error:
            raise dbus.exceptions.DBusException(
                "Error opening device %s: %s" % (DEVICE, error.strerror),
                name="org.freedesktop.UDisks2.Error.Failed")
        handed = dbus.types.UnixFd(fd)
        os.close(fd)
        return handed


class Partition(dbus.service.Object):
    @dbus.service.method(FS, in_signature="a{sv}", out_signature="")
    def Unmount(self, options):
        log("Unmount " + PART_PATH)
        OBJECTS[PART_PATH][FS]["MountPoints"] = dbus.Array([], signature="ay")


DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(ADDRESS)
manager = Manager(bus, ROOT)
block = Block(bus, BLOCK_PATH)
partition = Partition(bus, PART_PATH)
name = dbus.service.BusName("org.freedesktop.UDisks2", bus)
print("READY", flush=True)
GLib.MainLoop().run()
