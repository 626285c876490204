"""The ADC, DAC and PWM tab: the plot, values checked against what the
bridge takes, refused values kept with the reason beside them."""
from conftest import shot
from pagehelp import by, choose, connected, field, fill, refused, tab, wait_text

# The plot's newest point and its y axis, as the page's chart holds them
# (NiceGUI keeps the ECharts instance on its Vue component).
CHART = """() => { const el = document.querySelector('[data-test="adc-chart"]');
                   const chart = el && getElement(el) && getElement(el).chart;
                   if (!chart) return null;
                   const series = chart.getOption().series;
                   const data = series.length ? series[0].data : [];
                   const extent = chart.getModel().getComponent('yAxis').axis.scale.getExtent();
                   return {last: data.length ? data[data.length - 1][1] : null,
                           top: extent[1]}; }"""


def chart_shows(page, condition):
    page.wait_for_function("() => { const c = (%s)(); return c && (%s); }" % (CHART, condition))


def test_dac_set_and_the_adc_plot_reaches_it(serve, open_page, sim):
    _, page = connected(serve, open_page, sim)
    tab(page, "analog")
    wait_text(page, "adc-value-0", r"ADC 0: 0$")
    fill(page, "dac-value-0", "1234")
    by(page, "dac-set-0").click()
    wait_text(page, "adc-value-0", r"ADC 0: 1234$")
    chart_shows(page, "c.last === 1234")
    with page.expect_download() as download:
        by(page, "adc-csv").click()
    with open(download.value.path()) as f:
        text = f.read()
    assert text.splitlines()[0] == "time,channel,raw" and text.rstrip().endswith(",0,1234")
    shot(page, "analog")


def test_the_plot_axis_follows_the_data_after_a_spike(serve, open_page, sim):
    _, page = connected(serve, open_page, sim)
    tab(page, "analog")
    choose(page, "adc-window", "last 5 s")
    fill(page, "dac-value-0", "4000")
    by(page, "dac-set-0").click()
    chart_shows(page, "c.last === 4000 && c.top >= 4000")
    fill(page, "dac-value-0", "100")
    by(page, "dac-set-0").click()
    # Once the spike has left the window, the axis fits what is left.
    chart_shows(page, "c.last === 100 && c.top < 1000")


def test_dac_and_pwm_values_are_checked_and_kept_when_refused(serve, open_page, sim):
    _, page = connected(serve, open_page, sim)
    tab(page, "analog")
    # 12 bits at first: 4095 at most, as the slider's end.
    refused(page, "dac-value-0", "100000", "expected a DAC value 0-4095")
    by(page, "dac-set-0").click()
    choose(page, "dac-bits", "16 bits")
    fill(page, "dac-value-0", "65535")
    by(page, "dac-set-0").click()
    wait_text(page, "adc-value-0", r"ADC 0: 65535$")
    for text, says in (("3000", "at most 2.147 s"), ("0.0000004", "a whole number of nanoseconds"),
                       ("soon", "expected a time such as")):
        refused(page, "pwm-a-0", text, says)
        by(page, "pwm-set-0").click()
    fill(page, "pwm-a-0", "20us")
    fill(page, "pwm-b-0", "1.5")
    by(page, "pwm-set-0").click()
    # Only the accepted times reached the bridge, in nanoseconds.
    deadline = 40
    while sim.state()["pwm"][0] != [20000, 1500000] and deadline:
        page.wait_for_timeout(250)
        deadline -= 1
    assert sim.state()["pwm"][0] == [20000, 1500000]
    assert field(page, "pwm-a-0").input_value() == "20us"
    assert by(page, "analog-error").inner_text() == ""
