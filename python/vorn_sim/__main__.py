"""Entry point of the `vorn-sim` command."""


def main() -> int:
    raise SystemExit("vorn-sim: not available in this build")


if __name__ == "__main__":
    main()
