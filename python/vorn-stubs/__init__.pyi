from __future__ import annotations
import typing
__all__: list[str] = ['CANMessage', 'CANMode', 'CANState', 'Device', 'GPIODir', 'GPIOPull', 'I2CFreq', 'InstID', 'LINChecksum', 'LINMessage', 'LINMode', 'LINStatus', 'UARTInterface', 'UARTParity', 'UARTStop', 'USBInterface']
class CANMessage:
    brs: bool
    data: list[int]
    ext: bool
    fd: bool
    id: int
    rtr: bool
    @typing.overload
    def __init__(self) -> None:
        ...
    @typing.overload
    def __init__(self, id: int, req_len: int, fd: bool = False, brs: bool = False) -> None:
        ...
    @typing.overload
    def __init__(self, id: int, data: typing.Sequence[int], fd: bool = False, brs: bool = False) -> None:
        ...
    def __repr__(self) -> str:
        ...
class CANMode:
    """
    Members:
    
      NORMAL
    
      LOOPBACK
    
      LISTENONLY
    """
    LISTENONLY: typing.ClassVar[CANMode]  # value = <CANMode.LISTENONLY: 2>
    LOOPBACK: typing.ClassVar[CANMode]  # value = <CANMode.LOOPBACK: 1>
    NORMAL: typing.ClassVar[CANMode]  # value = <CANMode.NORMAL: 0>
    __members__: typing.ClassVar[dict[str, CANMode]]  # value = {'NORMAL': <CANMode.NORMAL: 0>, 'LOOPBACK': <CANMode.LOOPBACK: 1>, 'LISTENONLY': <CANMode.LISTENONLY: 2>}
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: int) -> None:
        ...
    def __int__(self) -> int:
        ...
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: int) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class CANState:
    rx_err: int
    state: int
    tx_err: int
class Device:
    def adc_read(self, arg0: int, /) -> int:
        ...
    def can_read(self, idx: int = 0) -> CANMessage | None:
        ...
    def can_set_filter(self, id: int, id_mask: int, idx: int = 0) -> None:
        ...
    def can_set_mode(self, mode: CANMode, idx: int = 0) -> None:
        ...
    def can_set_rate(self, bitrate: int, bitrate_data: int, idx: int = 0) -> None:
        ...
    def can_state(self, idx: int = 0) -> CANState:
        ...
    def can_write(self, msg: CANMessage, idx: int = 0) -> None:
        ...
    def custom(self, arg0: typing.Sequence[int], /) -> list[int]:
        ...
    def dac_write(self, arg0: int, arg1: int, /) -> None:
        ...
    def echo(self, arg0: str | bytes | bytearray, /) -> str:
        ...
    def gpio_read(self, idx: int) -> bool:
        ...
    def gpio_set_mode(self, idx: int, dir: GPIODir = GPIODir.INPUT, pull: GPIOPull = GPIOPull.NONE, init_val: bool = False) -> None:
        ...
    def gpio_write(self, idx: int, val: bool) -> None:
        ...
    def i2c_read(self, addr: int, len: int, idx: int = 0) -> list[int]:
        ...
    def i2c_set_freq(self, preset: I2CFreq, idx: int = 0) -> None:
        ...
    def i2c_transceive(self, addr: int, data: typing.Sequence[int], read_len: int, idx: int = 0) -> list[int]:
        ...
    def i2c_write(self, addr: int, data: typing.Sequence[int], idx: int = 0) -> None:
        ...
    def lin_mode(self, idx: int = 0) -> LINMode:
        ...
    def lin_read(self, id: int = 255, idx: int = 0) -> LINMessage | None:
        ...
    def lin_set_filter(self, id: int, len: int = 0, type: LINChecksum = LINChecksum.AUTO, idx: int = 0) -> None:
        ...
    def lin_set_mode(self, mode: LINMode, idx: int = 0) -> None:
        ...
    def lin_set_rate(self, bitrate: int, idx: int = 0) -> None:
        ...
    def lin_status(self, idx: int = 0) -> LINStatus:
        ...
    def lin_write(self, msg: LINMessage, idx: int = 0) -> None:
        ...
    def num_inst(self, arg0: InstID, /) -> int:
        ...
    def pwm_write(self, arg0: int, arg1: float, arg2: float, /) -> None:
        ...
    def req_max_size(self) -> int:
        ...
    def resp_max_size(self) -> int:
        ...
    def serial(self) -> str:
        ...
    def spi_read(self, len: int, idx: int = 0) -> list[int]:
        ...
    def spi_set_bitorder(self, msb: bool, idx: int = 0) -> None:
        ...
    def spi_set_freq(self, freq: int, idx: int = 0) -> None:
        ...
    def spi_set_mode(self, mode: int, idx: int = 0) -> None:
        ...
    def spi_transceive(self, data: typing.Sequence[int], idx: int = 0) -> list[int]:
        ...
    def spi_write(self, data: typing.Sequence[int], idx: int = 0) -> None:
        ...
    def uart_read(self, len: int, idx: int = 0) -> list[int]:
        ...
    def uart_set_config(self, baud: int = 115200, data_bits: int = 8, parity: UARTParity = UARTParity.NONE, stop: UARTStop = UARTStop.B1, idx: int = 0) -> None:
        ...
    def uart_write(self, data: typing.Sequence[int], idx: int = 0) -> None:
        ...
class GPIODir:
    """
    Members:
    
      INPUT
    
      OUTPUT
    
      OPEN_DRAIN
    
      OPEN_SOURCE
    """
    INPUT: typing.ClassVar[GPIODir]  # value = <GPIODir.INPUT: 0>
    OPEN_DRAIN: typing.ClassVar[GPIODir]  # value = <GPIODir.OPEN_DRAIN: 2>
    OPEN_SOURCE: typing.ClassVar[GPIODir]  # value = <GPIODir.OPEN_SOURCE: 3>
    OUTPUT: typing.ClassVar[GPIODir]  # value = <GPIODir.OUTPUT: 1>
    __members__: typing.ClassVar[dict[str, GPIODir]]  # value = {'INPUT': <GPIODir.INPUT: 0>, 'OUTPUT': <GPIODir.OUTPUT: 1>, 'OPEN_DRAIN': <GPIODir.OPEN_DRAIN: 2>, 'OPEN_SOURCE': <GPIODir.OPEN_SOURCE: 3>}
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: int) -> None:
        ...
    def __int__(self) -> int:
        ...
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: int) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class GPIOPull:
    """
    Members:
    
      NONE
    
      UP
    
      DOWN
    
      BOTH
    """
    BOTH: typing.ClassVar[GPIOPull]  # value = <GPIOPull.BOTH: 3>
    DOWN: typing.ClassVar[GPIOPull]  # value = <GPIOPull.DOWN: 2>
    NONE: typing.ClassVar[GPIOPull]  # value = <GPIOPull.NONE: 0>
    UP: typing.ClassVar[GPIOPull]  # value = <GPIOPull.UP: 1>
    __members__: typing.ClassVar[dict[str, GPIOPull]]  # value = {'NONE': <GPIOPull.NONE: 0>, 'UP': <GPIOPull.UP: 1>, 'DOWN': <GPIOPull.DOWN: 2>, 'BOTH': <GPIOPull.BOTH: 3>}
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: int) -> None:
        ...
    def __int__(self) -> int:
        ...
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: int) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class I2CFreq:
    """
    Members:
    
      STANDARD
    
      FAST
    
      FAST_PLUS
    
      HIGH
    
      ULTRA
    """
    FAST: typing.ClassVar[I2CFreq]  # value = <I2CFreq.FAST: 1>
    FAST_PLUS: typing.ClassVar[I2CFreq]  # value = <I2CFreq.FAST_PLUS: 2>
    HIGH: typing.ClassVar[I2CFreq]  # value = <I2CFreq.HIGH: 3>
    STANDARD: typing.ClassVar[I2CFreq]  # value = <I2CFreq.STANDARD: 0>
    ULTRA: typing.ClassVar[I2CFreq]  # value = <I2CFreq.ULTRA: 4>
    __members__: typing.ClassVar[dict[str, I2CFreq]]  # value = {'STANDARD': <I2CFreq.STANDARD: 0>, 'FAST': <I2CFreq.FAST: 1>, 'FAST_PLUS': <I2CFreq.FAST_PLUS: 2>, 'HIGH': <I2CFreq.HIGH: 3>, 'ULTRA': <I2CFreq.ULTRA: 4>}
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: int) -> None:
        ...
    def __int__(self) -> int:
        ...
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: int) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class InstID:
    """
    Members:
    
      METADATA
    
      CAN
    
      I2C
    
      GPIO
    
      PWM
    
      ADC
    
      DAC
    
      SPI
    
      UART
    
      LIN
    """
    ADC: typing.ClassVar[InstID]  # value = <InstID.ADC: 5>
    CAN: typing.ClassVar[InstID]  # value = <InstID.CAN: 1>
    DAC: typing.ClassVar[InstID]  # value = <InstID.DAC: 6>
    GPIO: typing.ClassVar[InstID]  # value = <InstID.GPIO: 3>
    I2C: typing.ClassVar[InstID]  # value = <InstID.I2C: 2>
    LIN: typing.ClassVar[InstID]  # value = <InstID.LIN: 9>
    METADATA: typing.ClassVar[InstID]  # value = <InstID.METADATA: 0>
    PWM: typing.ClassVar[InstID]  # value = <InstID.PWM: 4>
    SPI: typing.ClassVar[InstID]  # value = <InstID.SPI: 7>
    UART: typing.ClassVar[InstID]  # value = <InstID.UART: 8>
    __members__: typing.ClassVar[dict[str, InstID]]  # value = {'METADATA': <InstID.METADATA: 0>, 'CAN': <InstID.CAN: 1>, 'I2C': <InstID.I2C: 2>, 'GPIO': <InstID.GPIO: 3>, 'PWM': <InstID.PWM: 4>, 'ADC': <InstID.ADC: 5>, 'DAC': <InstID.DAC: 6>, 'SPI': <InstID.SPI: 7>, 'UART': <InstID.UART: 8>, 'LIN': <InstID.LIN: 9>}
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: int) -> None:
        ...
    def __int__(self) -> int:
        ...
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: int) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class LINChecksum:
    """
    Members:
    
      CLASSIC
    
      ENHANCED
    
      AUTO
    """
    AUTO: typing.ClassVar[LINChecksum]  # value = <LINChecksum.AUTO: 2>
    CLASSIC: typing.ClassVar[LINChecksum]  # value = <LINChecksum.CLASSIC: 0>
    ENHANCED: typing.ClassVar[LINChecksum]  # value = <LINChecksum.ENHANCED: 1>
    __members__: typing.ClassVar[dict[str, LINChecksum]]  # value = {'CLASSIC': <LINChecksum.CLASSIC: 0>, 'ENHANCED': <LINChecksum.ENHANCED: 1>, 'AUTO': <LINChecksum.AUTO: 2>}
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: int) -> None:
        ...
    def __int__(self) -> int:
        ...
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: int) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class LINMessage:
    data: list[int]
    id: int
    type: LINChecksum
    @typing.overload
    def __init__(self) -> None:
        ...
    @typing.overload
    def __init__(self, id: int, data: typing.Sequence[int], type: LINChecksum = LINChecksum.ENHANCED) -> None:
        ...
    def __repr__(self) -> str:
        ...
class LINMode:
    """
    Members:
    
      COMMANDER
    
      RESPONDER
    """
    COMMANDER: typing.ClassVar[LINMode]  # value = <LINMode.COMMANDER: 0>
    RESPONDER: typing.ClassVar[LINMode]  # value = <LINMode.RESPONDER: 1>
    __members__: typing.ClassVar[dict[str, LINMode]]  # value = {'COMMANDER': <LINMode.COMMANDER: 0>, 'RESPONDER': <LINMode.RESPONDER: 1>}
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: int) -> None:
        ...
    def __int__(self) -> int:
        ...
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: int) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class LINStatus:
    id: int
    success: bool
    def __repr__(self) -> str:
        ...
class UARTInterface:
    @staticmethod
    def get_device(arg0: str | bytes | bytearray, arg1: int, /) -> Device:
        ...
class UARTParity:
    """
    Members:
    
      NONE
    
      ODD
    
      EVEN
    
      MARK
    
      SPACE
    """
    EVEN: typing.ClassVar[UARTParity]  # value = <UARTParity.EVEN: 2>
    MARK: typing.ClassVar[UARTParity]  # value = <UARTParity.MARK: 3>
    NONE: typing.ClassVar[UARTParity]  # value = <UARTParity.NONE: 0>
    ODD: typing.ClassVar[UARTParity]  # value = <UARTParity.ODD: 1>
    SPACE: typing.ClassVar[UARTParity]  # value = <UARTParity.SPACE: 4>
    __members__: typing.ClassVar[dict[str, UARTParity]]  # value = {'NONE': <UARTParity.NONE: 0>, 'ODD': <UARTParity.ODD: 1>, 'EVEN': <UARTParity.EVEN: 2>, 'MARK': <UARTParity.MARK: 3>, 'SPACE': <UARTParity.SPACE: 4>}
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: int) -> None:
        ...
    def __int__(self) -> int:
        ...
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: int) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class UARTStop:
    """
    Members:
    
      B0_5
    
      B1
    
      B1_5
    
      B2
    """
    B0_5: typing.ClassVar[UARTStop]  # value = <UARTStop.B0_5: 0>
    B1: typing.ClassVar[UARTStop]  # value = <UARTStop.B1: 1>
    B1_5: typing.ClassVar[UARTStop]  # value = <UARTStop.B1_5: 2>
    B2: typing.ClassVar[UARTStop]  # value = <UARTStop.B2: 3>
    __members__: typing.ClassVar[dict[str, UARTStop]]  # value = {'B0_5': <UARTStop.B0_5: 0>, 'B1': <UARTStop.B1: 1>, 'B1_5': <UARTStop.B1_5: 2>, 'B2': <UARTStop.B2: 3>}
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: int) -> None:
        ...
    def __int__(self) -> int:
        ...
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: int) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class USBInterface:
    @staticmethod
    def list_devices() -> list[Device]:
        ...
