"""The jitter tour (jitter_tour.py) on the primary page shape."""

import unittest

import jitter_tour


class JitterPrimaryTest(jitter_tour.JitterTour):
    shapes = "primary"


if __name__ == "__main__":
    unittest.main()
