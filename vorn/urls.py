# URL routes of the vorn site.
from django.urls import path

from vorn import views

urlpatterns = [
    path("", views.index, name="index"),
    path("health", views.health, name="health"),
    path("async", views.async_view, name="async"),
    path("echo", views.echo, name="echo"),
]

# Django's default error pages check CSRF, which reads the form again: a form that could not be
# read would raise again from the page that reports it.
handler400 = views.bad_request
handler403 = views.forbidden
handler404 = views.not_found
handler500 = views.server_error
