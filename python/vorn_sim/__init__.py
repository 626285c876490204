"""A virtual vorn bridge device for demos and tests.

`vorn_sim.model.DeviceModel` answers request frames; `vorn-sim` (this
package's __main__) serves it on a pseudo-terminal; `vorn_sim.testing.SimProcess`
runs that command for tests and drives its control socket. `vorn-sim --replay`
serves a session recorded with VORN_RECORD instead (`vorn_sim.replay`), and
`vorn_sim.testing.replaying_bridge` makes that a pytest fixture.
"""
