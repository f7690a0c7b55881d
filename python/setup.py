"""The wheel carries the shared libraries in klov32/_libs when they were put
there (python/make-wheel --libs does): such a wheel holds no Python
extension, but it is for one platform, so its tag is py3-none-PLATFORM
rather than the pure py3-none-any, and its files go to the platform's
site-packages. Without the libraries it is a pure wheel that loads the
system's libklov32."""

from pathlib import Path

from setuptools import setup
from setuptools.dist import Distribution
from wheel.bdist_wheel import bdist_wheel

BUNDLED = any((Path(__file__).resolve().parent / "klov32" / "_libs").glob("*"))


class LibraryDistribution(Distribution):
    def has_ext_modules(self):
        return BUNDLED


class platform_wheel(bdist_wheel):
    def get_tag(self):
        python, abi, platform = super().get_tag()
        if BUNDLED:
            # No extension module: any Python 3 on this platform loads it.
            python, abi = "py3", "none"
        return python, abi, platform


setup(distclass=LibraryDistribution, cmdclass={"bdist_wheel": platform_wheel})
