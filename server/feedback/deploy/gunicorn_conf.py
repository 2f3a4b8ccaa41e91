"""gunicorn's configuration, read by its master: everything comes from the settings the
serving process sent over the pipe (see worker.py), so nothing of it is written to disk."""
from feedback.deploy import worker

_settings = worker.receive()

bind = "unix:" + _settings["socket"]
workers = _settings["workers"]
worker_class = "gthread"  # threads wait on the store's commit while the others go on
threads = _settings["threads"]
graceful_timeout = _settings["grace"]  # requests in flight at SIGTERM may finish within it
timeout = 120  # a worker silent for this long is stuck and replaced
backlog = 2048
worker_tmp_dir = _settings["run"]
# nginx has checked these already; gunicorn's own defaults are tighter than nginx's.
limit_request_line = 8190
limit_request_fields = 200
limit_request_field_size = 16384
accesslog = None
errorlog = "-"
loglevel = "warning"
proc_name = "feedback-app"
