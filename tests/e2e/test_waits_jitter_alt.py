"""The jitter tour (jitter_tour.py) on the alternative page shape."""

import unittest

import jitter_tour


class JitterAltTest(jitter_tour.JitterTour):
    shapes = "alt"


if __name__ == "__main__":
    unittest.main()
