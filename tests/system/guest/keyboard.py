"""Typing as a reader does, on a US layout: through the USB HID gadget
(8-byte boot keyboard reports to /dev/hidg0) or a uinput keyboard (key
events straight into the kernel's input layer)."""
import fcntl
import os
import struct
import time

LETTERS = "abcdefghijklmnopqrstuvwxyz"
# Linux key codes of a..z and of 1..9, 0.
LETTER_KEYS = [30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50, 49, 24, 25, 16, 19, 31, 20,
               22, 47, 17, 45, 21, 44]
KEY_LEFTSHIFT, KEY_ENTER = 42, 28
# character: (shift, HID usage, Linux key code)
KEYS = {"\n": (False, 0x28, KEY_ENTER), " ": (False, 0x2C, 57), "-": (False, 0x2D, 12),
        "=": (False, 0x2E, 13), "+": (True, 0x2E, 13), ".": (False, 0x37, 52)}
for i, c in enumerate(LETTERS):
    KEYS[c] = (False, 0x04 + i, LETTER_KEYS[i])
    KEYS[c.upper()] = (True, 0x04 + i, LETTER_KEYS[i])
for i, c in enumerate("1234567890"):
    KEYS[c] = (False, 0x1E + i, 2 + i)


def hid_reports(text):
    """Press and release reports, one pair a character."""
    for c in text:
        shift, usage, _ = KEYS[c]
        yield bytes([0x02 if shift else 0, 0, usage, 0, 0, 0, 0, 0])
        yield bytes(8)


def type_hid(text, device="/dev/hidg0"):
    with open(device, "wb", buffering=0) as hid:
        for report in hid_reports(text):
            hid.write(report)


# A boot keyboard's report descriptor: modifiers, a reserved byte, LEDs,
# six key slots (the usual one from the kernel's gadget documentation).
BOOT_KEYBOARD = bytes.fromhex(
    "05010906a101050719e029e71500250175019508810295017508810395057501"
    "0508190129059102950175039103950675081500256505071900296581" "00c0")

UI_SET_EVBIT, UI_SET_KEYBIT = 0x40045564, 0x40045565
UI_DEV_CREATE, UI_DEV_DESTROY = 0x5501, 0x5502
EV_SYN, EV_KEY = 0, 1
BUS_VIRTUAL = 0x06


class UinputKeyboard:
    """A keyboard made by software: no USB parent, so no by-id link and no
    ID_VENDOR_ID; its name is what makes it a reader."""

    def __init__(self, name):
        self.fd = os.open("/dev/uinput", os.O_WRONLY | os.O_NONBLOCK)
        fcntl.ioctl(self.fd, UI_SET_EVBIT, EV_KEY)
        for code in range(1, 128):
            fcntl.ioctl(self.fd, UI_SET_KEYBIT, code)
        # struct uinput_user_dev: name, input_id, ff_effects_max, 4 x 64 axes.
        setup = struct.pack("80sHHHHI", name.encode(), BUS_VIRTUAL, 0x1234, 0x5678, 1, 0)
        os.write(self.fd, setup + bytes(4 * 64 * 4))
        fcntl.ioctl(self.fd, UI_DEV_CREATE)

    def _event(self, kind, code, value):
        os.write(self.fd, struct.pack("llHHi", 0, 0, kind, code, value))

    def _key(self, code, value):
        self._event(EV_KEY, code, value)
        self._event(EV_SYN, 0, 0)

    def type(self, text):
        for c in text:
            shift, _, code = KEYS[c]
            if shift:
                self._key(KEY_LEFTSHIFT, 1)
            self._key(code, 1)
            self._key(code, 0)
            if shift:
                self._key(KEY_LEFTSHIFT, 0)
            time.sleep(0.002)

    def close(self):
        fcntl.ioctl(self.fd, UI_DEV_DESTROY)
        os.close(self.fd)
