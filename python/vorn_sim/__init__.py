"""A virtual vorn bridge device for demos and tests."""
