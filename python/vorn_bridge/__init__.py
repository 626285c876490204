"""What every vorn tool shares about a bridge, beside the module itself: the
`vorn` command, `vorn ui`, the python-can interface (vorn_can), vorn-serve,
vorn_labgrid and vorn_sim.connect import it, and it imports none of them.

* `vorn_bridge.naming`: bridge names (``/dev/ttyACM0``, ``socket://HOST:PORT``,
  ``usb:serial=S``), what they open, and the names to show or store;
* `vorn_bridge.usbids`: where each bridge on USB is plugged in (bus, ports);
* `vorn_bridge.canframes`: the lengths a CAN frame can carry, what is wrong
  with one no controller sends, and the drain of a receive queue;
* `vorn_bridge.values`: numbers, bytes, times and line settings as users
  write them;
* `vorn_bridge.explain`: a failure in the words a person reads, with the hint
  for this kind of bridge;
* `vorn_bridge.simstatus`: the virtual bridge's status codes and LIN status
  bits, which vorn_sim answers with, and what each means.
"""
