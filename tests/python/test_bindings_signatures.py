"""Every Device method, factory and constructor: names, order, parameters, defaults."""
import vorn

D = "self: vorn.Device"
DEVICE_METHODS = {
    # metadata: no parameter names, positional only
    "serial": f"({D}) -> str",
    "num_inst": f"({D}, arg0: vorn.InstID) -> int",
    "echo": f"({D}, arg0: str) -> str",
    "req_max_size": f"({D}) -> int",
    "resp_max_size": f"({D}) -> int",
    "custom": f"({D}, arg0: list[int]) -> list[int]",
    "can_set_filter": f"({D}, id: int, id_mask: int, idx: int = 0) -> None",
    "can_set_rate": f"({D}, bitrate: int, bitrate_data: int, idx: int = 0) -> None",
    "can_set_mode": f"({D}, mode: vorn.CANMode, idx: int = 0) -> None",
    "can_state": f"({D}, idx: int = 0) -> vorn.CANState",
    "can_write": f"({D}, msg: vorn.CANMessage, idx: int = 0) -> None",
    "can_read": f"({D}, idx: int = 0) -> Optional[vorn.CANMessage]",
    "i2c_set_freq": f"({D}, preset: vorn.I2CFreq, idx: int = 0) -> None",
    "i2c_write": f"({D}, addr: int, data: list[int], idx: int = 0) -> None",
    "i2c_read": f"({D}, addr: int, len: int, idx: int = 0) -> list[int]",
    "i2c_transceive":
        f"({D}, addr: int, data: list[int], read_len: int, idx: int = 0) -> list[int]",
    "gpio_set_mode": f"({D}, idx: int, dir: vorn.GPIODir = GPIODir.INPUT, "
                     "pull: vorn.GPIOPull = GPIOPull.NONE, init_val: bool = False) -> None",
    "gpio_write": f"({D}, idx: int, val: bool) -> None",
    "gpio_read": f"({D}, idx: int) -> bool",
    "pwm_write": f"({D}, arg0: int, arg1: float, arg2: float) -> None",
    "adc_read": f"({D}, arg0: int) -> int",
    "dac_write": f"({D}, arg0: int, arg1: int) -> None",
    "spi_set_freq": f"({D}, freq: int, idx: int = 0) -> None",
    "spi_set_mode": f"({D}, mode: int, idx: int = 0) -> None",
    "spi_set_bitorder": f"({D}, msb: bool, idx: int = 0) -> None",
    "spi_write": f"({D}, data: list[int], idx: int = 0) -> None",
    "spi_read": f"({D}, len: int, idx: int = 0) -> list[int]",
    "spi_transceive": f"({D}, data: list[int], idx: int = 0) -> list[int]",
    "uart_set_config": f"({D}, baud: int = 115200, data_bits: int = 8, "
                       "parity: vorn.UARTParity = UARTParity.NONE, "
                       "stop: vorn.UARTStop = UARTStop.B1, idx: int = 0) -> None",
    "uart_write": f"({D}, data: list[int], idx: int = 0) -> None",
    "uart_read": f"({D}, len: int, idx: int = 0) -> list[int]",
    "lin_set_mode": f"({D}, mode: vorn.LINMode, idx: int = 0) -> None",
    "lin_set_rate": f"({D}, bitrate: int, idx: int = 0) -> None",
    "lin_set_filter": f"({D}, id: int, len: int = 0, "
                      "type: vorn.LINChecksum = LINChecksum.AUTO, idx: int = 0) -> None",
    "lin_mode": f"({D}, idx: int = 0) -> vorn.LINMode",
    "lin_status": f"({D}, idx: int = 0) -> vorn.LINStatus",
    "lin_write": f"({D}, msg: vorn.LINMessage, idx: int = 0) -> None",
    "lin_read": f"({D}, id: int = 255, idx: int = 0) -> Optional[vorn.LINMessage]",
}


def signatures(func):
    """The signature lines pybind11 puts in a function's docstring."""
    lines = func.__doc__.splitlines()
    if "Overloaded function." in lines:     # then "1. name(...)", "2. name(...)", ...
        return [line.split(". ", 1)[1] for line in lines if line[:1].isdigit()]
    return [line for line in lines if line.startswith(func.__name__ + "(")]


def test_device_methods_in_registration_order_with_one_signature_each():
    own = [name for name in vars(vorn.Device) if not name.startswith("_")]
    assert own == list(DEVICE_METHODS)
    for name, params in DEVICE_METHODS.items():
        assert signatures(getattr(vorn.Device, name)) == [name + params]


def test_factories_are_static_and_positional():
    assert isinstance(vars(vorn.USBInterface)["list_devices"], staticmethod)
    assert isinstance(vars(vorn.UARTInterface)["get_device"], staticmethod)
    assert signatures(vorn.USBInterface.list_devices) == ["list_devices() -> list[vorn.Device]"]
    assert signatures(vorn.UARTInterface.get_device) == [
        "get_device(arg0: str, arg1: int) -> vorn.Device"]


def test_record_constructors_in_trial_order():
    assert signatures(vorn.CANMessage.__init__) == [
        "__init__(self: vorn.CANMessage) -> None",
        "__init__(self: vorn.CANMessage, id: int, req_len: int, fd: bool = False, "
        "brs: bool = False) -> None",
        "__init__(self: vorn.CANMessage, id: int, data: list[int], fd: bool = False, "
        "brs: bool = False) -> None",
    ]
    assert signatures(vorn.LINMessage.__init__) == [
        "__init__(self: vorn.LINMessage) -> None",
        "__init__(self: vorn.LINMessage, id: int, data: list[int], "
        "type: vorn.LINChecksum = LINChecksum.ENHANCED) -> None",
    ]


def test_record_fields_in_order():
    def props(cls):
        return [n for n, v in vars(cls).items() if isinstance(v, property)]
    assert props(vorn.CANState) == ["state", "tx_err", "rx_err"]
    assert props(vorn.CANMessage) == ["id", "ext", "fd", "brs", "rtr", "data"]
    assert props(vorn.LINStatus) == ["id", "success"]
    assert props(vorn.LINMessage) == ["id", "type", "data"]
    assert "__repr__" not in vars(vorn.CANState)
    for cls in (vorn.CANMessage, vorn.LINStatus, vorn.LINMessage):
        assert "__repr__" in vars(cls) and "__str__" not in vars(cls)


def test_help_shows_names_and_readable_defaults():
    import pydoc
    text = pydoc.render_doc(vorn.Device.uart_set_config, renderer=pydoc.plaintext)
    assert "baud: int = 115200" in text
    assert "parity: vorn.UARTParity = UARTParity.NONE" in text
    assert "<" not in text
