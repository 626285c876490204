"""The extension module as Python sees it."""
import vorn


def test_instid_members_and_values():
    assert {m: v.value for m, v in vorn.InstID.__members__.items()} == {
        "METADATA": 0, "CAN": 1, "I2C": 2, "GPIO": 3, "PWM": 4,
        "ADC": 5, "DAC": 6, "SPI": 7, "UART": 8, "LIN": 9,
    }
