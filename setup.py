import concurrent.futures
import functools
import glob
import os
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))

def room_sources(*rooms):
    return sorted(
        os.path.relpath(path, HERE)
        for room in rooms
        for path in glob.glob(os.path.join(HERE, "testparameters", room, "**", "*.cpp"), recursive=True)
    )


# The module: every room but the command line's private module (tool/),
# which is built from the rooms it needs.
ROOMS = sorted(name for name in os.listdir(os.path.join(HERE, "testparameters"))
               if os.path.isdir(os.path.join(HERE, "testparameters", name)))
sources = room_sources(*[room for room in ROOMS if room != "tool"])
tool_sources = room_sources("tool", "package", "cpython")

# Headers, so that a changed header rebuilds the objects that include it.
headers = sorted(
    os.path.relpath(path, HERE)
    for path in glob.glob(os.path.join(HERE, "testparameters", "**", "*.hpp"), recursive=True)
)



class BuildExt(build_ext):
    """Compiler options by compiler: MSVC takes its own spelling of C++17 and
    none of the options of GCC and Clang."""

    def finalize_options(self):
        super().finalize_options()
        # The two extensions share the package room's sources, and with them
        # their object files: built side by side, one could link an object
        # the other is still writing. So they are built one after the other,
        # each compiling its sources on every core unless told otherwise (-j).
        if self.parallel is True or not self.parallel:
            self.jobs = os.cpu_count() or 1
        else:
            self.jobs = int(self.parallel)
        self.parallel = False

    def build_extensions(self):
        if self.compiler.compiler_type == "msvc":
            compile_args, link_args = ["/std:c++17"], []
        else:
            compile_args = ["-std=c++17", "-Wall", "-Wextra", "-fvisibility=hidden"]
            link_args = []
            if os.environ.get("TESTPARAMETERS_SANITIZE"):
                flags = ["-fsanitize=address,undefined", "-fno-omit-frame-pointer", "-O1", "-g"]
                compile_args += flags
                link_args += flags
        for ext in self.extensions:
            ext.extra_compile_args = compile_args
            ext.extra_link_args = link_args
        if self.compiler.compiler_type != "msvc" and self.jobs > 1:
            self.compiler.compile = functools.partial(compile_in_parallel, self.compiler, self.jobs)
        super().build_extensions()


def compile_in_parallel(compiler, jobs, sources, output_dir=None, macros=None, include_dirs=None, debug=0,
                        extra_preargs=None, extra_postargs=None, depends=None):
    """The compiler's compile(), its sources compiled by `jobs` at a time."""
    macros, objects, extra_postargs, pp_opts, build = compiler._setup_compile(
        output_dir, macros, include_dirs, sources, depends, extra_postargs)
    cc_args = compiler._get_cc_args(pp_opts, debug, extra_preargs)

    def one(obj):
        if obj in build:
            src, ext = build[obj]
            compiler._compile(obj, src, ext, cc_args, extra_postargs, pp_opts)

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        list(pool.map(one, objects))
    return objects


setup(
    # The command-line tool, and the type stubs of the extension as a stub-only package.
    packages=["testparams", "orv_testparameters-stubs"],
    package_data={"orv_testparameters-stubs": ["__init__.pyi"]},
    ext_modules=[
        Extension(
            "orv_testparameters",
            sources=sources,
            depends=headers,
            include_dirs=["testparameters"],
            language="c++",
        ),
        Extension(
            "_testparams",
            sources=tool_sources,
            depends=headers,
            include_dirs=["testparameters"],
            language="c++",
        ),
    ],
    cmdclass={"build_ext": BuildExt},
)
