"""Writing an image to the board's SPI flash through a vorn bridge."""
import os

import attr
from labgrid.driver.common import Driver, check_file
from labgrid.driver.exception import ExecutionError
from labgrid.factory import target_factory
from labgrid.protocol import BootstrapProtocol
from labgrid.step import step


@target_factory.reg_driver
@attr.s(eq=False)
class VornSpiFlashDriver(Driver, BootstrapProtocol):
    """The SPI NOR flash on one of the bridge's SPI buses as labgrid's
    bootstrap protocol: load() writes an image to it (vorn_parts.SpiFlash),
    erasing only the sectors that must be and keeping the bytes around it.

    Args:
        image (str): key of the environment's images to load when load() names no file
        index (int): the SPI bus, 0 for SPI0
        offset (int): where in the flash the image goes
        verify (bool): read the image back after writing it
        size (int): the part's size, for a part with neither SFDP nor a known JEDEC ID
    """

    bindings = {"bridge": "VornBridgeDriver"}
    image = attr.ib(default=None)
    index = attr.ib(default=0, validator=attr.validators.instance_of(int))
    offset = attr.ib(default=0, validator=attr.validators.instance_of(int))
    verify = attr.ib(default=True, validator=attr.validators.instance_of(bool))
    size = attr.ib(default=None, validator=attr.validators.optional(attr.validators.instance_of(int)))

    @Driver.check_active
    @step(args=["filename"], result=True)
    def load(self, filename=None):
        """Writes the file (or the environment's `image`) at `offset`; returns
        what was done: bytes, sectors erased, erase commands, verified."""
        from vorn_parts import PartError, SpiFlash

        if filename is None:
            if self.image is None:
                raise ExecutionError("%s: no file given and no image configured" % self)
            filename = self.target.env.config.get_image_path(self.image)
        filename = os.path.abspath(filename)
        check_file(filename)
        with open(filename, "rb") as f:
            data = f.read()
        try:
            flash = SpiFlash(self.bridge.device, self.index, size=self.size)
            self.logger.info("writing %s (%d bytes) to %r at 0x%x", filename, len(data), flash, self.offset)
            return flash.write(self.offset, data, verify=self.verify)
        except (PartError, ValueError) as e:
            raise ExecutionError("%s: %s" % (filename, e)) from e
