"""The feedback service: the intake of crash reports, their storage and the report viewer.

Storage (feedback.storage) imports nothing of the web; the intake and the viewer use it
only through the interface in feedback.storage.base.
"""
