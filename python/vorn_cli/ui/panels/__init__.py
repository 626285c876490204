"""The page's tabs, one module each, in the order the page shows them."""
from .analog import AnalogPanel
from .can import CanPanel
from .connect import ConnectPanel
from .gpio import GpioPanel
from .i2c import I2cPanel
from .lin import LinPanel
from .spi import SpiPanel
from .uart import UartPanel

TABS = (ConnectPanel, GpioPanel, AnalogPanel, I2cPanel, SpiPanel, UartPanel, CanPanel, LinPanel)
