"""Tools of the feedback server that are not part of the service: run each as a module from
server/, e.g. `cd server && /usr/bin/python3 -m tools.generate_reports --help`."""
