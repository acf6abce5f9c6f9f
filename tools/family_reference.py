"""Another family's numpy tool as a module. Every family's tool is tools/<family>/reference.py, so
two of them cannot be imported by name side by side: each is loaded from its path under a name of
its own."""
import importlib.machinery
import pathlib
import types

TOOLS = pathlib.Path(__file__).resolve().parent


def load(family):
    loader = importlib.machinery.SourceFileLoader(family + "_reference", str(TOOLS / family / "reference.py"))
    module = types.ModuleType(loader.name)
    module.__file__ = loader.path
    loader.exec_module(module)
    return module
