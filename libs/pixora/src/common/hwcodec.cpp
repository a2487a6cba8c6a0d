// The hardware-codec configuration.
