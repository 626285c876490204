"""Memory parts on a vorn bridge's buses: SPI NOR flash and 24Cxx I2C EEPROMs.

    import vorn, vorn_parts
    flash = vorn_parts.SpiFlash(dev)              # SPI 0; identifies the part
    flash.write(0x10000, image)                   # erase what must be, program, verify
    eeprom = vorn_parts.I2cEeprom.part(dev, "24c02")
    eeprom.write(0, b"SN 0042")
"""
from .common import PartBusy, PartError, UnknownPart, VerifyError, WriteEnableError
from .eeprom import PARTS as EEPROM_PARTS
from .eeprom import I2cEeprom
from .spiflash import PARTS as FLASH_PARTS
from .spiflash import FlashInfo, SpiFlash

__all__ = ["SpiFlash", "FlashInfo", "I2cEeprom", "PartError", "PartBusy", "UnknownPart",
           "VerifyError", "WriteEnableError", "FLASH_PARTS", "EEPROM_PARTS"]
