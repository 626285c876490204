"""The `vorn` command: list, inspect and drive a vorn bridge from the shell.

    vorn list
    vorn info --port /dev/ttyACM0
    vorn i2c scan --usb
    vorn can dump --sim

Built on the public API of the `vorn` module only. The module is imported
lazily, after the command line is parsed, so that `--trace` can switch on its
frame tracing first.
"""
