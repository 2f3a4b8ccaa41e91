"""Running the service: nginx in front, gunicorn with the application behind it, both
started and supervised by `feedback_server.py serve` (supervise.py), configured from the
templates here and never as a system service."""
