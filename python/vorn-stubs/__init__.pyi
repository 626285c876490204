from __future__ import annotations
import typing
__all__: list[str] = ['CANMessage', 'CANMode', 'CANState', 'Device', 'GPIODir', 'GPIOPull', 'I2CFreq', 'InstID', 'LINChecksum', 'LINMessage', 'LINMode', 'LINStatus', 'UARTInterface', 'UARTParity', 'UARTStop', 'USBInterface']
@typing.type_check_only
class _IntSequence(typing.Protocol):
    """A sequence of ints 0-255: list, tuple, range, array.array, a Sequence[int] of your own."""
    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> int: ...
    def __contains__(self, value: object, /) -> bool: ...
    def index(self, value: typing.Any, /) -> int: ...
    def count(self, value: typing.Any, /) -> int: ...
_ByteData: typing.TypeAlias = _IntSequence | bytearray | memoryview
class CANMessage:
    """
    A CAN or CAN FD frame: CANMessage(id, data) is a data frame, CANMessage(id, req_len) a remote frame.
    `ext` is set for ids above 0x7FF; repr() shows every field in hex.
    """
    @typing.overload
    def __init__(self) -> None:
        """
        An empty classic data frame with id 0.
        """
    @typing.overload
    def __init__(self, id: int, req_len: int, fd: bool = False, brs: bool = False) -> None:
        """
        A remote frame asking for req_len bytes (rtr set, data req_len zeros).
        Raises ValueError "vector too long" for a negative req_len.
        """
    @typing.overload
    def __init__(self, id: int, data: _ByteData, fd: bool = False, brs: bool = False) -> None:
        """
        A data frame carrying data (ints 0-255: list, tuple, bytearray, range; not bytes).
        fd makes it a CAN FD frame, brs switches to the data bit rate for its payload.
        """
    def __repr__(self) -> str:
        """
        The frame with every field in hex, e.g. CANMessage(id=0x123,...).
        """
    @property
    def brs(self) -> bool:
        """
        Bit rate switch: the FD payload goes at the data bit rate.
        """
    @brs.setter
    def brs(self, arg0: bool, /) -> None:
        ...
    @property
    def data(self) -> list[int]:
        """
        The payload as a new list of ints 0-255 (0-64 bytes); assign a sequence to replace it.
        """
    @data.setter
    def data(self, arg0: _ByteData, /) -> None:
        ...
    @property
    def ext(self) -> bool:
        """
        True for an extended (29-bit) identifier; not recomputed when id changes.
        """
    @ext.setter
    def ext(self, arg0: bool, /) -> None:
        ...
    @property
    def fd(self) -> bool:
        """
        True for a CAN FD frame.
        """
    @fd.setter
    def fd(self, arg0: bool, /) -> None:
        ...
    @property
    def id(self) -> int:
        """
        Identifier, signed 32-bit (11-bit standard or 29-bit extended).
        """
    @id.setter
    def id(self, arg0: int, /) -> None:
        ...
    @property
    def rtr(self) -> bool:
        """
        True for a remote frame, which carries no data on the bus.
        """
    @rtr.setter
    def rtr(self, arg0: bool, /) -> None:
        ...
class CANMode:
    """
    Operating mode of a CAN controller, for Device.can_set_mode().
    
    Members:
    
      NORMAL : send and receive on the bus
    
      LOOPBACK : frames sent come back to this controller
    
      LISTENONLY : receive only, never acknowledge or send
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
    """
    A CAN controller's state and error counters, as Device.can_state() reads them.
    """
    @property
    def rx_err(self) -> int:
        """
        Receive error counter (0-255).
        """
    @rx_err.setter
    def rx_err(self, arg0: int, /) -> None:
        ...
    @property
    def state(self) -> int:
        """
        The controller's state byte (0-255), as the bridge reports it.
        """
    @state.setter
    def state(self, arg0: int, /) -> None:
        ...
    @property
    def tx_err(self) -> int:
        """
        Transmit error counter (0-255).
        """
    @tx_err.setter
    def tx_err(self, arg0: int, /) -> None:
        ...
class Device:
    """
    One bridge, from USBInterface.list_devices() or UARTInterface.get_device().
    Each method is one exchange with the bridge; failures raise RuntimeError
    ("bad response N" when the bridge refuses, "unexpected payload length", transport errors).
    """
    def adc_read(self, arg0: int, /) -> int:
        """
        One reading of ADC idx (positional), in the converter's raw units (signed 32-bit).
        """
    def can_read(self, idx: int = 0) -> CANMessage | None:
        """
        The next frame that controller idx received, as a CANMessage, or None when none is waiting.
        """
    def can_set_filter(self, id: int, id_mask: int, idx: int = 0) -> None:
        """
        Accept only frames whose id matches `id` in the bits set in `id_mask` (0 accepts all).
        Both are signed 32-bit: give a mask with the top bit set as a negative number.
        """
    def can_set_mode(self, mode: CANMode, idx: int = 0) -> None:
        """
        Put controller idx in a CANMode (a member, not an int: NORMAL, LOOPBACK, LISTENONLY).
        """
    def can_set_rate(self, bitrate: int, bitrate_data: int, idx: int = 0) -> None:
        """
        Set controller idx's nominal bit rate and its CAN FD data-phase bit rate, in bit/s.
        """
    def can_state(self, idx: int = 0) -> CANState:
        """
        Read controller idx's state byte and error counters, as a CANState.
        """
    def can_write(self, msg: CANMessage, idx: int = 0) -> None:
        """
        Send a CANMessage on controller idx.
        Raises RuntimeError "data too long" for more than 64 data bytes; nothing is sent then.
        """
    def custom(self, arg0: _ByteData, /) -> list[int]:
        """
        Send free-form bytes (ints 0-255; a list, tuple, bytearray or range, not bytes)
        and return the bridge's answer as a list of ints. "data too long" beyond req_max_size().
        """
    def dac_write(self, arg0: int, arg1: int, /) -> None:
        """
        Set DAC idx's output; arguments (idx, value), positional, value in the converter's raw units.
        """
    def echo(self, arg0: str | bytes | bytearray, /) -> str:
        """
        Send a text (str, bytes or bytearray) and return the bridge's echo of it as str.
        Raises RuntimeError "data too long" beyond req_max_size() bytes.
        """
    def gpio_read(self, idx: int) -> bool:
        """
        The level of GPIO line idx: True for high.
        """
    def gpio_set_mode(self, idx: int, dir: GPIODir = GPIODir.INPUT, pull: GPIOPull = GPIOPull.NONE, init_val: bool = False) -> None:
        """
        Configure GPIO line idx: direction and driver (GPIODir), pull resistors (GPIOPull)
        and the level it starts at (True for high).
        """
    def gpio_write(self, idx: int, val: bool) -> None:
        """
        Drive GPIO line idx high (True) or low (False).
        """
    def i2c_read(self, addr: int, len: int, idx: int = 0) -> list[int]:
        """
        Read len bytes from the target at addr; returns a list of exactly len ints.
        """
    def i2c_set_freq(self, preset: I2CFreq, idx: int = 0) -> None:
        """
        Set I2C controller idx's bus speed class (an I2CFreq member).
        """
    def i2c_transceive(self, addr: int, data: _ByteData, read_len: int, idx: int = 0) -> list[int]:
        """
        Write data to the target at addr, then read read_len bytes from it, in one request;
        returns a list of exactly read_len ints.
        """
    def i2c_write(self, addr: int, data: _ByteData, idx: int = 0) -> None:
        """
        Write data (ints 0-255, not bytes) to the target at addr (no read/write bit).
        A target that does not answer gives "bad response N"; "data too long" beyond req_max_size().
        """
    def lin_mode(self, idx: int = 0) -> LINMode:
        """
        LIN instance idx's current role, a LINMode member.
        """
    def lin_read(self, id: int = 255, idx: int = 0) -> LINMessage | None:
        """
        Ask LIN instance idx for frame id; returns a LINMessage, or None when no frame came.
        """
    def lin_set_filter(self, id: int, len: int = 0, type: LINChecksum = LINChecksum.AUTO, idx: int = 0) -> None:
        """
        Tell instance idx what to expect for frame id: len data bytes and its checksum model.
        """
    def lin_set_mode(self, mode: LINMode, idx: int = 0) -> None:
        """
        Make LIN instance idx a COMMANDER or a RESPONDER (a LINMode member).
        """
    def lin_set_rate(self, bitrate: int, idx: int = 0) -> None:
        """
        Set LIN instance idx's bit rate, in bit/s (e.g. 19200).
        """
    def lin_status(self, idx: int = 0) -> LINStatus:
        """
        The outcome of instance idx's last frame, as a LINStatus.
        """
    def lin_write(self, msg: LINMessage, idx: int = 0) -> None:
        """
        Send a LINMessage on LIN instance idx.
        Raises RuntimeError "data too long" for more than 8 data bytes; nothing is sent then.
        """
    def num_inst(self, arg0: InstID, /) -> int:
        """
        How many instances of a peripheral kind (an InstID member) the bridge has, 0-65535;
        they are addressed as idx 0 to count - 1.
        """
    def pwm_write(self, arg0: int, arg1: float, arg2: float, /) -> None:
        """
        Set PWM output idx's two timing values; arguments (idx, time_a, time_b), positional,
        times in seconds (sent in nanoseconds, so each must stay below about 2.147 s).
        """
    def req_max_size(self) -> int:
        """
        Ask the bridge for the largest request payload it accepts, in bytes (0-65535).
        """
    def resp_max_size(self) -> int:
        """
        Ask the bridge for the largest response payload it sends, in bytes (0-65535).
        """
    def serial(self) -> str:
        """
        The bridge's serial identification text.
        """
    def spi_read(self, len: int, idx: int = 0) -> list[int]:
        """
        Clock in len bytes; returns a list of exactly len ints.
        """
    def spi_set_bitorder(self, msb: bool, idx: int = 0) -> None:
        """
        Shift most significant bit first (True) or least significant bit first (False).
        """
    def spi_set_freq(self, freq: int, idx: int = 0) -> None:
        """
        Set SPI controller idx's clock frequency, in Hz.
        """
    def spi_set_mode(self, mode: int, idx: int = 0) -> None:
        """
        Set SPI controller idx's mode, 0-3 (clock polarity and phase).
        """
    def spi_transceive(self, data: _ByteData, idx: int = 0) -> list[int]:
        """
        Full duplex: clock out data and return the bytes clocked in meanwhile, one per byte sent.
        """
    def spi_write(self, data: _ByteData, idx: int = 0) -> None:
        """
        Clock out data (ints 0-255, not bytes), ignoring what comes in.
        Raises RuntimeError "data too long" beyond req_max_size().
        """
    def uart_read(self, len: int, idx: int = 0) -> list[int]:
        """
        Fetch what UART port idx has received, at most len bytes; returns 0 to len ints.
        """
    def uart_set_config(self, baud: int = 115200, data_bits: int = 8, parity: UARTParity = UARTParity.NONE, stop: UARTStop = UARTStop.B1, idx: int = 0) -> None:
        """
        Configure the bridge's own UART port idx: baud rate (bit/s), data bits, parity, stop bits.
        """
    def uart_write(self, data: _ByteData, idx: int = 0) -> None:
        """
        Send data (ints 0-255, not bytes) out of the bridge's UART port idx.
        Raises RuntimeError "data too long" beyond req_max_size().
        """
class GPIODir:
    """
    Direction and driver of a GPIO line, for Device.gpio_set_mode().
    
    Members:
    
      INPUT : not driven
    
      OUTPUT : push-pull output
    
      OPEN_DRAIN : drives low only
    
      OPEN_SOURCE : drives high only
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
    Pull resistors of a GPIO line, for Device.gpio_set_mode().
    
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
    Bus speed class of an I2C controller, for Device.i2c_set_freq(); the bridge sets the clock.
    
    Members:
    
      STANDARD : standard mode, 100 kHz
    
      FAST : fast mode, 400 kHz
    
      FAST_PLUS : fast mode plus, 1 MHz
    
      HIGH : high-speed mode, 3.4 MHz
    
      ULTRA : ultra-fast mode, 5 MHz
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
    A peripheral kind of the bridge, as Device.num_inst() takes it.
    
    Members:
    
      METADATA : identification, echo, size limits, custom data
    
      CAN
    
      I2C
    
      GPIO
    
      PWM
    
      ADC
    
      DAC
    
      SPI
    
      UART : the bridge's own serial ports
    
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
    Checksum model of a LIN frame.
    
    Members:
    
      CLASSIC : over the data bytes (LIN 1.x)
    
      ENHANCED : over the protected id and the data (LIN 2.x)
    
      AUTO : either, as received (filters only)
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
    """
    A LIN frame: identifier, checksum model and 0-8 data bytes.
    """
    @typing.overload
    def __init__(self) -> None:
        """
        An empty frame with id 0 and the CLASSIC checksum.
        """
    @typing.overload
    def __init__(self, id: int, data: _ByteData, type: LINChecksum = LINChecksum.ENHANCED) -> None:
        """
        A frame with id (0-63), data (ints 0-255, up to 8; not bytes) and checksum model type.
        """
    def __repr__(self) -> str:
        """
        e.g. LINMessage(id=0x21,type=enhanced,data={0x1,}).
        """
    @property
    def data(self) -> list[int]:
        """
        The payload as a new list of ints 0-255 (0-8 bytes); assign a sequence to replace it.
        """
    @data.setter
    def data(self, arg0: _ByteData, /) -> None:
        ...
    @property
    def id(self) -> int:
        """
        Frame identifier (LIN identifiers run 0-63).
        """
    @id.setter
    def id(self, arg0: int, /) -> None:
        ...
    @property
    def type(self) -> LINChecksum:
        """
        Checksum model, a LINChecksum member.
        """
    @type.setter
    def type(self, arg0: LINChecksum, /) -> None:
        ...
class LINMode:
    """
    Role of a LIN instance, for Device.lin_set_mode().
    
    Members:
    
      COMMANDER : sends headers and reads the responses
    
      RESPONDER : answers headers from its table of responses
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
    """
    The outcome of the last LIN frame, as Device.lin_status() reads it.
    """
    def __repr__(self) -> str:
        """
        e.g. LINStatus(id=0x21,success=true).
        """
    @property
    def id(self) -> int:
        """
        Identifier of the frame the status is about (0-255).
        """
    @id.setter
    def id(self, arg0: int, /) -> None:
        ...
    @property
    def success(self) -> bool:
        """
        True when the bridge reported no error.
        """
    @success.setter
    def success(self, arg0: bool, /) -> None:
        ...
class UARTInterface:
    """
    Opens a bridge on a serial port; see get_device().
    """
    @staticmethod
    def get_device(arg0: str | bytes | bytearray, arg1: int, /) -> Device:
        """
        Open a serial port exclusively and return its Device; arguments (port, baud), positional:
        a path such as /dev/ttyACM0 (or COM3) and the rate in bit/s.
        Raises RuntimeError "couldn't open COM port" with the system's reason in __cause__.
        """
class UARTParity:
    """
    Parity of a bridge UART port, for Device.uart_set_config().
    
    Members:
    
      NONE
    
      ODD
    
      EVEN
    
      MARK : parity bit always 1
    
      SPACE : parity bit always 0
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
    Stop bits of a bridge UART port, for Device.uart_set_config().
    
    Members:
    
      B0_5 : 0.5 stop bits
    
      B1 : 1 stop bit
    
      B1_5 : 1.5 stop bits
    
      B2 : 2 stop bits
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
    """
    Finds bridges on USB; see list_devices().
    """
    @staticmethod
    def list_devices() -> list[Device]:
        """
        One Device per "VORN USB" interface found on USB; an empty list when there is none.
        Raises RuntimeError "libusb failed init" when libusb cannot start.
        """
