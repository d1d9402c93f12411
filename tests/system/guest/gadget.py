"""A USB barcode reader made with the kernel's gadget framework: dummy_hcd
gives a USB controller and a device port joined inside the kernel,
libcomposite's configfs a HID boot keyboard of vendor 05e0 on that port.
The kernel enumerates it like any reader (usbhid), and udev names it."""
import os
import subprocess

from keyboard import BOOT_KEYBOARD

CONFIGFS = "/sys/kernel/config"
GADGET = CONFIGFS + "/usb_gadget/wedgecast-reader"
VENDOR, PRODUCT, SERIAL = "05e0", "1200", "GUEST0001"
MANUFACTURER, NAME = "Symbol", "Model 1200 Scanner"
# udev's names for it: ID_SERIAL, then the package rule's link.
ID_SERIAL = "%s_%s_%s" % (MANUFACTURER, NAME.replace(" ", "_"), SERIAL)
BY_ID = "/dev/input/by-id/usb-%s-event-kbd" % ID_SERIAL
RULE_LINK = "/dev/wedgecast/%s-if00" % ID_SERIAL
DEVICE_NAME = "%s %s" % (MANUFACTURER, NAME)  # the input device's name, from usbhid


def _write(path, value):
    with open(os.path.join(GADGET, path), "wb") as f:
        f.write(value if isinstance(value, bytes) else value.encode())


def create():
    subprocess.run(["modprobe", "dummy_hcd"], check=True)
    subprocess.run(["modprobe", "libcomposite"], check=True)
    subprocess.run(["modprobe", "usb_f_hid"], check=True)
    if not os.path.isdir(CONFIGFS + "/usb_gadget"):
        subprocess.run(["mount", "-t", "configfs", "none", CONFIGFS], check=True)
    for sub in ("", "strings/0x409", "configs/c.1", "configs/c.1/strings/0x409",
                "functions/hid.usb0"):
        os.makedirs(os.path.join(GADGET, sub), exist_ok=True)
    _write("idVendor", "0x" + VENDOR)
    _write("idProduct", "0x" + PRODUCT)
    _write("bcdUSB", "0x0200")
    _write("strings/0x409/manufacturer", MANUFACTURER)
    _write("strings/0x409/product", NAME)
    _write("strings/0x409/serialnumber", SERIAL)
    _write("configs/c.1/strings/0x409/configuration", "reader")
    _write("configs/c.1/MaxPower", "100")
    _write("functions/hid.usb0/protocol", "1")
    _write("functions/hid.usb0/subclass", "1")
    _write("functions/hid.usb0/report_length", "8")
    _write("functions/hid.usb0/report_desc", BOOT_KEYBOARD)
    link = os.path.join(GADGET, "configs/c.1/hid.usb0")
    if not os.path.islink(link):
        os.symlink(os.path.join(GADGET, "functions/hid.usb0"), link)


def plug():
    _write("UDC", os.listdir("/sys/class/udc")[0])


def unplug():
    _write("UDC", "\n")
