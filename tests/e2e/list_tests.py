"""Prints the end-to-end test classes, one "module:Class" a line, for CMake to make one CTest
test of each. A class counts when it is a unittest.TestCase with test methods of its own module."""
import glob
import importlib
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def main():
    loader = unittest.TestLoader()
    for path in sorted(glob.glob(os.path.join(HERE, "test_*.py"))):
        name = os.path.splitext(os.path.basename(path))[0]
        module = importlib.import_module(name)
        for attr, value in vars(module).items():
            if (isinstance(value, type) and issubclass(value, unittest.TestCase)
                    and value.__module__ == name and loader.getTestCaseNames(value)):
                print(f"{name}:{attr}")


if __name__ == "__main__":
    main()
